// The numbers of the application layer that were chosen rather than given, each with why it is
// what it is. The wire's own numbers and the start-up's given pauses are not here.
#pragma once

namespace korvane {

// --- event loops (app/chat_server.cpp, DefaultLoopCount)
// One loop per core the process may run on, at most this many: more loops than cores only take
// turns. The runs of docs/performance.md were made with four loops; more were not measured.
constexpr int kMostEventLoops = 4;

}  // namespace korvane
