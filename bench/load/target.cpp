/*
 * Starts a program under test, waits until it accepts connections, samples its memory and CPU time
 * from /proc, and stops it. Start picks a port and forks the server or the floor; once the pid is
 * known, both share the same waiting and stopping. The server's launcher leaves a daemon behind,
 * found by scanning /proc for a child of this process, so PrepareProcess must run before a server
 * is started. pid_ and reaped_ carry the state: an exit status can be collected only once, and the
 * pid must not be signalled after that.
 */
#include "load/target.h"

#include <fcntl.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "load/net.h"
#include "support/sockets.h"

namespace bench {

namespace {

// Runs in the forked child before exec, which keeps the affinity. An empty list leaves the
// inherited one in place.
void PinSelf(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

// Shared by all Targets, so that a second server's search does not return the first one's daemon.
// There is no lock: server starts must not overlap on different threads.
std::set<pid_t>& ClaimedPids() {
  static std::set<pid_t> pids;
  return pids;
}

// Our child named korvane-server that is not the launcher: the forked daemon.
pid_t FindDaemon(pid_t launcher) {
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* entry = ::readdir(proc)) {
    // Names that are not numbers, such as "self", give 0 and are skipped below.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0 || pid == launcher || ClaimedPids().count(pid)) continue;
    const std::string stat = korvane::testing::ReadSmallFile("/proc/" + std::string(entry->d_name) + "/stat");
    // The name in parentheses may itself hold spaces or ')', so fields are counted from the last
    // one: "812 (korvane-server) S 700" leaves "S 700", state and parent pid.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(korvane-server)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == self) {
      found = pid;
      ClaimedPids().insert(pid);
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace

std::vector<int> ParseCpuList(const std::string& text) {
  std::vector<int> cpus;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (part.empty()) continue;
    const auto dash = part.find('-');
    // Without a dash, substr(0, npos) is the whole part. "5-6" gives 5 and 6; a reversed range
    // such as "6-5" adds nothing.
    const int first = std::atoi(part.substr(0, dash).c_str());
    const int last = dash == std::string::npos ? first : std::atoi(part.substr(dash + 1).c_str());
    for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

namespace {

long StatusKiB(pid_t pid, const std::string& key) {
  std::istringstream status(korvane::testing::ReadSmallFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    // The key must start the line and include its colon; atol skips the blanks and stops at the
    // unit, so "VmRSS:   5120 kB" gives 5120.
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

}  // namespace

long RssKiB(pid_t pid) { return StatusKiB(pid, "VmRSS:"); }
long AnonRssKiB(pid_t pid) { return StatusKiB(pid, "RssAnon:"); }

int64_t CpuNs(pid_t pid) {
  // Per-thread run time in ns (schedstat) is far finer than the clock ticks of /proc/pid/stat.
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(base.c_str());
  if (tasks != nullptr) {
    int64_t total = 0;
    // Tells a process whose threads have used 0 ns from one with no readable thread, which falls
    // through to the coarser stat file.
    bool any = false;
    while (dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      const std::string text = korvane::testing::ReadSmallFile(base + "/" + entry->d_name + "/schedstat");
      if (text.empty()) continue;
      total += std::atoll(text.c_str());
      any = true;
    }
    ::closedir(tasks);
    // Only live threads are counted: fine for a window, as the server keeps its threads.
    if (any) return total;
  }
  const std::string stat = korvane::testing::ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  // Counting starts at 3 because the pid and the name, fields 1 and 2, were cut off with the ')'.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  // At 100 ticks a second a tick is 10,000,000 ns, so 7 user and 3 system ticks give 100,000,000.
  return (utime + stime) * (1'000'000'000LL / ::sysconf(_SC_CLK_TCK));
}

void PrepareProcess() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ::signal(SIGPIPE, SIG_IGN);
}

Target::~Target() {
  if (pid_ > 0 && !reaped_) Stop();
  if (!dir_.empty()) {
    ::unlink((dir_ + "/korvane-server").c_str());
    ::unlink((dir_ + "/korvaneServer.conf").c_str());
    ::unlink((dir_ + "/ServerReport.txt").c_str());
    ::rmdir(dir_.c_str());
  }
}

bool Target::Start(const std::string& config, const std::vector<std::string>& floorArgs) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = korvane::testing::FreePort();
    const bool started = kind_ == Kind::kServer ? StartServer(config) : StartFloor(floorArgs);
    if (started && WaitListening()) return true;
    // Ends a target that runs but never accepted, before the next attempt takes a new port.
    // reaped_ must be cleared too, or Alive would report the next process as ended.
    if (pid_ > 0) Stop();
    pid_ = -1;
    reaped_ = false;
  }
  return false;
}

bool Target::StartServer(const std::string& config) {
  if (dir_.empty()) {
    char pattern[] = "/tmp/korvane-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return false;
    dir_ = pattern;
  }
  // The kernel names a process after the file it executes, here the link, and FindDaemon looks for
  // that name whatever the binary is called.
  const std::string link = dir_ + "/korvane-server";
  ::unlink(link.c_str());
  if (::symlink(binary_.c_str(), link.c_str()) != 0) return false;
  std::string text = "[General]\nPort=" + std::to_string(port_) + "\n" + config;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the fork.
  std::ofstream(dir_ + "/korvaneServer.conf") << text;

  const pid_t launcher = ::fork();
  if (launcher < 0) return false;
  if (launcher == 0) {
    PinSelf(cpus_);  // what `taskset -c <cpus>` does; the daemon inherits it
    ::chdir(dir_.c_str());
    ::execl(link.c_str(), link.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(launcher, &status, 0);
  // A failed exec arrives here as 127. The launcher must have exited before the search, as only
  // then is the daemon re-parented to this process.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    pid_ = FindDaemon(launcher);
    if (pid_ > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

bool Target::StartFloor(const std::vector<std::string>& args) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    PinSelf(cpus_);
    std::vector<std::string> words{binary_, "--port", std::to_string(port_)};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of words, which must not change from here on.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(binary_.c_str(), argv.data());
    ::_exit(127);
  }
  pid_ = child;
  return true;
}

bool Target::WaitListening() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Alive also collects an early exit, so a target that dies at once does not cost the full 10
  // seconds.
  while (std::chrono::steady_clock::now() < deadline && Alive()) {
    const int fd = korvane::testing::ConnectTo(port_, /*nonBlocking=*/true, 200);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool Target::Alive() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    // A process ended by signal 11 gives 139.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

int Target::Stop() {
  if (pid_ <= 0) return -1;
  if (!Alive()) return exitStatus_;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Alive()) return exitStatus_;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // The forced kill is reported as -1, not as 137, so callers can tell the time-out from a signal
  // that came from elsewhere.
  reaped_ = true;
  exitStatus_ = -1;
  return -1;
}

}  // namespace bench
