// What the hostile-client and fault tests look at from outside the daemon: its descriptors, its
// CPU time, and whether it still answers a fresh client.
#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/daemon.h"
#include "support/line_client.h"

namespace korvane::testing {

inline const std::string kVersionErrorLine =
    "128 System Incompatible Korvane client or server version\r\n";

// Open descriptors of a process (-1 when it is gone).
inline long FdCount(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  long count = 0;
  while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

// The descriptor count once it has stopped changing (connections closing on their own settle).
inline long SettledFdCount(pid_t pid) {
  long last = FdCount(pid);
  for (int same = 0, i = 0; same < 3 && i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long now = FdCount(pid);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// The process's peak resident memory so far (VmHWM) in KiB, -1 when it is gone.
inline long PeakRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// User plus system CPU seconds a process has used.
inline double CpuSeconds(pid_t pid) {
  const std::string content = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = content.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(content.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Raises this process's descriptor limit (inherited by daemons started later) to at least want;
// false when the hard limit does not allow it.
inline bool RaiseFileLimit(rlim_t want) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= want) return true;
  if (limit.rlim_max < want) return false;
  limit.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Polls until pred() holds or the timeout passes; true if it held.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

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
