// The one command table: every client code with its handler, its login gate and, for the relay
// family, its relay row. The reader cuts a line, applies the gate and dispatches here.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "app/server_context.h"
#include "messaging/relay.h"
#include "net/line_sink.h"
#include "users/request.h"

namespace korvane {

struct CommandEntry;

// What a handler is given: the context, the request and its own table row.
struct Command {
  ServerContext& ctx;
  const Request& req;
  const CommandEntry& entry;
};

using CommandHandler = void (*)(const Command& cmd);

struct CommandEntry {
  CommandHandler handler = nullptr;
  bool beforeLogin = false;  // may run while the sender's nick is still empty
  RelayRow relay;            // the relay codes' form and reply code
  // Reads the configuration: it runs only once every edit completed before it is in force.
  bool readsSettings = false;
};

// The handlers' time (one line in kDurationSampleEvery, app/tuning.h): the upper bounds of the
// histogram's buckets (the last, +Inf, is the count).
constexpr std::array<uint64_t, 12> kCommandDurationBoundsNs = {
    1'000, 2'500, 5'000, 10'000, 25'000, 50'000, 100'000, 250'000, 1'000'000, 10'000'000,
    100'000'000, 1'000'000'000};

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

// Handles one line from `conn`, whose record is `sender`, writing through `out`. Throws what the
// handler threw (the caller ends the connection); sends the version error and closes the
// connection itself.
void ReadCommand(ServerContext& ctx, Connection& conn, const UserRef& sender, std::string_view line,
                 const LineSink& out);
// The same, each line written at once.
void ReadCommand(ServerContext& ctx, Connection& conn, const UserRef& sender,
                 std::string_view line);

}  // namespace korvane
