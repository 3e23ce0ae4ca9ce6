// The server's log: one line per event, with a level. A line never holds the text of a user's
// message. Lines are rate-limited as a whole, so no client can make the log grow without bound:
// past the limit they are dropped and counted, and the next line that goes out says how many.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/tuning.h"

namespace korvane {

enum class LogLevel { kError = 0, kWarning = 1, kInfo = 2, kDebug = 3 };

std::string_view LogLevelName(LogLevel level);  // "error", "warning", "info", "debug"

// Where lines go. Until one is set lines are dropped (unit tests); the daemon sets stderr or
// syslog at start.
using LogSink = std::function<void(LogLevel level, std::string_view line)>;
void SetLogSink(LogSink sink);
void SetLogLevel(LogLevel level);  // lines above it are not written (default: info)
bool LogEnabled(LogLevel level);

// At most kLogBurst lines at once and kLogPerSecond lines a second on average, in all
// (common/tuning.h). Lines that a client's doing brings name their source (the client's address):
// each source also has its own share, so one host that floods cannot use up the budget that
// another host's events need. Past a limit lines are dropped and counted; a note says how many, at
// most once a second and outside the budget (a flood cannot turn the log into notes either).

// Writes one line (thread-safe). Every byte outside printable ASCII is written as \xNN, so no byte
// of a field can reach the log raw (a terminal's control sequence, a right-to-left override).
void Log(LogLevel level, std::string_view line);
// The same for a line that a client's doing brings, with the client's address as its source.
void Log(LogLevel level, std::string_view line, std::string_view source);
// text with every byte outside 0x20..0x7e, and each byte of `also`, as \xNN (two upper-case hex
// digits). A client-given field is escaped with its quote and the backslash too, so that it can
// neither end its quotes nor fake an escape.
std::string EscapeLogText(std::string_view text, std::string_view also = {});

// Lines dropped by the rate limit so far.
uint64_t LogLinesDropped();

// An error that the code deals with by going on (a run ends early, one connection is closed) and
// that nobody would see otherwise: counted, and logged at `level` with the running count as
// "<where>: <what> (error N caught so far)". `what` must never hold a user's message text.
void LogCaughtError(std::string_view where, std::string_view what,
                    LogLevel level = LogLevel::kError);
// The errors caught that way so far.
uint64_t CaughtErrors();

}  // namespace korvane
