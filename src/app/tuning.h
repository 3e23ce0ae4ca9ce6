// The numbers of the application layer that were chosen rather than given, each with why it is
// what it is. The wire's own numbers and the start-up's given pauses are not here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvane {

// --- event loops (app/chat_server.cpp, DefaultLoopCount)
// One loop per core the process may run on, at most this many: more loops than cores only take
// turns. The runs of docs/performance.md were made with four loops; more were not measured.
constexpr int kMostEventLoops = 4;

// --- the command time (app/command_table.cpp)
// One line in 8 per loop is timed: two clock reads on every line cost the relay about 40 ns, more
// than the histogram is worth; one in 8 keeps a shape from thousands of lines a second.
constexpr uint32_t kDurationSampleEvery = 8;

// --- the operator's window (app/chat_admin_view.cpp)
// Records looked at in one shared hold of the users table while a listing skips entries of the
// other kind: a few tens of microseconds.
constexpr std::size_t kAdminScanPerHold = 4096;

// --- deliveries right after a login (app/login_deliveries.cpp)
// Logins whose due messages wait for the worker at once; past this (a login storm of users with
// mail) the rest wait for the minute's run. A queued nick costs a few dozen bytes.
constexpr std::size_t kLoginDeliveriesQueued = 10000;

}  // namespace korvane
