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

// What the reader makes of one line before any handler runs: the cut into code and argument text
// and the login gate. Pure, so it can be checked on its own against arbitrary bytes.
struct CutLine {
  enum class Action {
    kVersionError,  // no three-digit code, or a code the protocol does not have
    kIgnore,        // a known code that may not run before the login
    kDispatch,      // run entry->handler with code and args
  };
  Action action = Action::kVersionError;
  int code = -1;                        // set unless kVersionError for a line without digits
  std::string_view args;                // the line from its fifth character on
  const CommandEntry* entry = nullptr;  // set for kIgnore and kDispatch
};
CutLine CutCommandLine(std::string_view line, bool loggedIn);

// Handles one line from `conn`, whose record is `sender`. Throws what the handler threw (the caller
// ends the connection); sends the version error and closes the connection itself.
void ReadCommand(ServerContext& ctx, Connection& conn, const UserRef& sender, std::string_view line);

}  // namespace korvane
