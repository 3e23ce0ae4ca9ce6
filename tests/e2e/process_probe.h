// What the hostile-client and fault tests look at from outside the daemon: whether it still
// answers a fresh client; its descriptors, memory and CPU time come from the test kit.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "support/daemon.h"
#include "support/line_client.h"
#include "support/process_stats.h"
#include "support/wait_until.h"

namespace korvane::testing {

inline const std::string kVersionErrorLine =
    "128 System Incompatible Korvane client or server version\r\n";

// How long a fresh connection waits for its answer to a line without a code; nullopt when no
// answer came within the timeout (each line read gets the whole timeout).
inline std::optional<std::chrono::milliseconds> FreshAnswerDelay(
    int port, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto start = std::chrono::steady_clock::now();
  LineClient client;
  if (!client.Connect(port)) return std::nullopt;
  client.SendLine("x");
  // Announcements of other users' logins and departures reach every connection; skip them.
  std::optional<std::string> line;
  while ((line = client.ReadLine(timeout)) && *line != kVersionErrorLine) {
  }
  if (!line) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

}  // namespace korvane::testing
