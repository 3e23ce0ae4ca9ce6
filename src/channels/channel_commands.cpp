#include "server/commands.h"

namespace korvane {

void OnCreateChannel(Command&) {}
void OnAddChannelMember(Command&) {}
void OnChannelList(Command&) {}
void OnChannelMessage(Command&) {}
void OnJoinChannel(Command&) {}
void OnLeaveChannel(Command&) {}

}  // namespace korvane
