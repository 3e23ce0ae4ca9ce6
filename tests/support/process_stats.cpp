#include "support/process_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "support/sockets.h"  // ReadSmallFile

namespace korvane::testing {

long StatusKiB(pid_t pid, std::string_view key) {
  std::istringstream status(ReadSmallFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

int64_t CpuNs(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* tasks = ::opendir(base.c_str())) {
    int64_t total = 0;
    bool any = false;
    while (dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      const std::string text = ReadSmallFile(base + "/" + entry->d_name + "/schedstat");
      if (text.empty()) continue;
      total += std::atoll(text.c_str());
      any = true;
    }
    ::closedir(tasks);
    // Only live threads count: fine for a window, as the server keeps its threads.
    if (any) return total;
  }
  const std::string stat = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long long ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atoll(field.c_str());  // utime, stime
  }
  return ticks * (1'000'000'000LL / ::sysconf(_SC_CLK_TCK));
}

long FdCount(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  long count = 0;
  while (dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

long SettledFdCount(pid_t pid) {
  long last = FdCount(pid);
  for (int same = 0, i = 0; same < 3 && i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const long now = FdCount(pid);
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

bool RaiseFileLimit(rlim_t want) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur >= want) return true;
  if (limit.rlim_max < want) return false;
  limit.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

rlim_t RaiseFileLimitToMax() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return before;
  }
  return limit.rlim_cur;
}

}  // namespace korvane::testing
