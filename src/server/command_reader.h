// Cuts a client line into code and argument text, applies the login gate and dispatches.
#pragma once

#include <string_view>

#include "server/commands.h"

namespace korvane {

struct CommandEntry {
  CommandHandler handler = nullptr;
  bool beforeLogin = false;  // may run while the sender's nick is still empty
};

// The entry for a code, or null for a code the protocol does not have.
const CommandEntry* FindCommand(int code);

// Handles one line from `conn`, whose record is `sender`. Throws what the handler threw (the caller
// ends the connection); sends the version error and closes the connection itself.
void ReadCommand(ServerContext& ctx, Connection& conn, const UserRef& sender, std::string_view line);

}  // namespace korvane
