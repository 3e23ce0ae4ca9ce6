#include "server/commands.h"

namespace korvane {

void OnListStoredMessages(Command&) {}
void OnStoreMessage(Command&) {}
void OnDeleteStoredMessage(Command&) {}

}  // namespace korvane
