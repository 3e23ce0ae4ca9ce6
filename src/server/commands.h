// Every client command, and what a handler is given. Handlers live in their own areas; the command
// reader (command_reader.cpp) owns the one table that maps codes to them.
#pragma once

#include <string>
#include <string_view>

#include "server/connection.h"
#include "server/server_context.h"
#include "users/user_record.h"

namespace korvane {

struct Command {
  ServerContext& ctx;
  const UserRef& sender;  // the record in the connection's data slot
  Connection& conn;       // the sender's own connection
  int code;               // 0 to 999
  std::string_view args;  // the line from its fifth character on
};

using CommandHandler = void (*)(Command& cmd);

// "128 System Incompatible Korvane client or server version"
extern const std::string_view kVersionErrorLine;
// "128 <from> <text>\r\n"
std::string NoticeLine(std::string_view from, std::string_view text);

// users
void OnLogin(Command& cmd);             // 112
void OnSetStatus(Command& cmd);         // 016
void OnSetStatusMessage(Command& cmd);  // 156
// messaging
void OnRelay(Command& cmd);           // 030-099, 127, 192, 198, 209, 225, 245, 333, 347, 350, 355,
                                      // 376, 701-704, 873, 876, 878
void OnPublicChat(Command& cmd);      // 226
void OnChangeTopic(Command& cmd);     // 228
// channels
void OnCreateChannel(Command& cmd);     // 250
void OnAddChannelMember(Command& cmd);  // 251
void OnChannelList(Command& cmd);       // 252
void OnChannelMessage(Command& cmd);    // 325
void OnJoinChannel(Command& cmd);       // 650
void OnLeaveChannel(Command& cmd);      // 651
// stored messages
void OnListStoredMessages(Command& cmd);   // 467
void OnStoreMessage(Command& cmd);         // 468
void OnDeleteStoredMessage(Command& cmd);  // 469

}  // namespace korvane
