#include "support/daemon.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/line_client.h"
#include "support/process_stats.h"
#include "support/wait_until.h"

#ifndef KORVANE_SERVER_BINARY
#define KORVANE_SERVER_BINARY "korvane-server"
#endif

namespace korvane::testing {

namespace {

// PIDs already taken by a Daemon in this process, so that a second server started by the same test
// is not confused with the first.
std::set<pid_t>& ClaimedPids() {
  static std::set<pid_t> pids;
  return pids;
}

// fn(pid, state) for each korvane-server process whose parent is this process, until fn says
// true.
template <typename Fn>
void ForEachServerChild(Fn&& fn) {
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (dirent* entry = ::readdir(proc)) {
    // atoi gives 0 for names that are not numbers, such as "self", and the next line skips those.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string content = ReadSmallFile("/proc/" + std::string(entry->d_name) + "/stat");
    // The process name may itself contain spaces or parentheses, so fields are read from after the
    // last ')': "12 (korvane-server) S 7" leaves "S 7", hence state 'S' and parent 7.
    const auto close = content.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(content.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    // The kernel takes the name from the path given to execve, so the symlink's name counts here,
    // not the built binary's. Its 14 characters fit the kernel's limit of 15.
    if (ppid == self && content.find("(korvane-server)") != std::string::npos && fn(pid, state)) {
      break;
    }
  }
  ::closedir(proc);
}

// The child of ours that is the forked daemon (the launcher has already been reaped).
pid_t FindChild(pid_t exclude) {
  pid_t found = -1;
  ForEachServerChild([&](pid_t pid, char) {
    // A PID is claimed as soon as it is found; -1 comes back when no unclaimed child exists yet,
    // and Start then polls again.
    if (pid == exclude || ClaimedPids().count(pid)) return false;
    found = pid;
    ClaimedPids().insert(pid);
    return true;
  });
  return found;
}

}  // namespace

std::vector<pid_t> ServerChildren() {
  std::vector<pid_t> found;
  ForEachServerChild([&](pid_t pid, char state) {
    // A server that has ended but was not waited for still has a /proc entry, in state Z, and does
    // not count as running.
    if (state != 'Z') found.push_back(pid);
    return false;
  });
  return found;
}

std::string Daemon::DefaultBinary() { return KORVANE_SERVER_BINARY; }

Daemon::Daemon() : Daemon(DefaultBinary()) {}

// The link in the private directory must name the binary from anywhere.
Daemon::Daemon(std::string binary) : binary_(std::filesystem::absolute(binary).string()) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

namespace {

const char* const kSanitizerOptions[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"};

}  // namespace

Daemon::~Daemon() {
  if (Alive()) {
    // Stop gives -1 when the server outlasts its time-out; only then is SIGKILL needed.
    if (Stop() < 0 && pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Whatever the server printed (a sanitizer report, say) belongs in the test's output.
  std::string log = ReadSmallFile(LogPath());
  ::unlink(LogPath().c_str());
  // Sanitizers append a dot and the PID to log_path. For the directory /tmp/x the files are
  // /tmp/x.sanitizer.41 and the like, so /tmp is searched for names starting with "x.sanitizer.".
  const std::string prefix = dir_.path() + ".sanitizer";
  const std::string parent = prefix.substr(0, prefix.rfind('/'));
  const std::string stem = prefix.substr(prefix.rfind('/') + 1) + ".";
  if (DIR* dir = ::opendir(parent.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      if (std::string_view(entry->d_name).rfind(stem, 0) != 0) continue;
      const std::string path = parent + "/" + entry->d_name;
      log += ReadSmallFile(path);
      ::unlink(path.c_str());
    }
    ::closedir(dir);
  }
  // dir_ is destroyed only after this body, so the cores inside it can still be read.
  log += CrashReport();
  if (!log.empty()) std::fprintf(stderr, "--- server output ---\n%s--- end ---\n", log.c_str());
}

std::string Daemon::CrashReport() const {
  if (!crashed_) return {};
  std::string report = "the server ended on signal " + std::to_string(exitStatus_ - 128) + "\n";
  // The daemon's working directory is this one: with the system's usual core pattern its core
  // is here, and the stacks say where it stopped.
  DIR* dir = ::opendir(dir_.path().c_str());
  if (dir == nullptr) return report;
  std::vector<std::string> cores;
  while (dirent* entry = ::readdir(dir)) {
    if (std::string_view(entry->d_name).rfind("core", 0) == 0) {
      cores.push_back(dir_.path() + "/" + entry->d_name);
    }
  }
  ::closedir(dir);
  if (cores.empty()) {
    report += "no core here; the core pattern is " + ReadSmallFile("/proc/sys/kernel/core_pattern");
  }
  for (const std::string& core : cores) {
    const std::string command = "gdb -batch -nx -ex 'bt 40' -ex 'thread apply all bt 12' '" +
                                binary_ + "' '" + core +
                                "' 2>&1 | grep -v '^\\[New LWP' | head -400";
    if (FILE* out = ::popen(command.c_str(), "r")) {
      char chunk[4096];
      std::size_t n;
      while ((n = std::fread(chunk, 1, sizeof chunk, out)) > 0) report.append(chunk, n);
      ::pclose(out);
    }
    ::unlink(core.c_str());
  }
  return report;
}

std::string Daemon::LogPath() const { return dir_.path() + ".daemon.log"; }

void Daemon::WriteConfig(std::string_view config) {
  // A port set earlier is kept, so the file and a later Start agree on the number.
  if (port_ == 0) port_ = FreePort();
  std::string text(config);
  if (text.find("Port=") == std::string::npos) {
    const auto general = text.find("[General]");
    const std::string portLine = "Port=" + std::to_string(port_) + "\n";
    if (general == std::string::npos) {
      text = "[General]\n" + portLine + text;
    } else {
      // 10 is the length of "[General]" with its newline: "[General]\nA=1" becomes
      // "[General]\nPort=5000\nA=1" for port 5000.
      text.insert(general + 10, portLine);
    }
  }
  dir_.WriteFile("korvaneServer.conf", text);
}

namespace {

// Everything the child needs, made before the fork: a child of a threaded process may not
// allocate.
struct Launch {
  std::string log, dir, binary;
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;
  cpu_set_t cpus;
  bool pin = false;
};

Launch Prepare(const std::string& log, const std::string& dir, const std::string& binary,
               const std::vector<std::string>& args, const std::vector<int>& cpus) {
  Launch launch{log, dir, binary, args, {}, {}, {}, {}, !cpus.empty()};
  CPU_ZERO(&launch.cpus);
  for (int cpu : cpus) CPU_SET(cpu, &launch.cpus);
  // A detached server's stderr is /dev/null: sanitizers write their reports beside it instead.
  for (char** e = environ; *e != nullptr; ++e) {
    bool sanitizer = false;
    for (const char* name : kSanitizerOptions) {
      sanitizer = sanitizer || std::string_view(*e).rfind(std::string(name) + "=", 0) == 0;
    }
    if (!sanitizer) launch.env.emplace_back(*e);
  }
  for (const char* name : kSanitizerOptions) {
    const char* old = std::getenv(name);
    launch.env.push_back(std::string(name) + "=" + (old ? std::string(old) + ":" : "") +
                         "log_path=" + dir + ".sanitizer");
  }
  launch.argv.push_back(launch.binary.data());
  for (std::string& arg : launch.args) launch.argv.push_back(arg.data());
  launch.argv.push_back(nullptr);
  for (std::string& entry : launch.env) launch.envp.push_back(entry.data());
  launch.envp.push_back(nullptr);
  return launch;
}

[[noreturn]] void Exec(Launch& launch) {
  // The launcher's output (a start-up failure) and a foreground server's log go to a file, so a
  // server that outlives a failed test cannot hold the test runner's output pipe open.
  const int log = ::open(launch.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log >= 0) {
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
  }
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) ::dup2(null, STDIN_FILENO);
  if (::chdir(launch.dir.c_str()) != 0) ::_exit(126);
  // The daemon the launcher forks inherits the set.
  if (launch.pin) ::sched_setaffinity(0, sizeof launch.cpus, &launch.cpus);
  // A crash leaves a core to read the stacks from (sanitizer builds turn cores off themselves).
  rlimit core{};
  if (::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur != core.rlim_max) {
    core.rlim_cur = core.rlim_max;
    ::setrlimit(RLIMIT_CORE, &core);
  }
  ::execve(launch.binary.c_str(), launch.argv.data(), launch.envp.data());
  ::_exit(127);
}

}  // namespace

void Daemon::WaitListening(std::chrono::steady_clock::time_point deadline) {
  WaitUntil([&] { return pid_ <= 0 || !Alive() || LineClient().Connect(port_); },
            deadline - std::chrono::steady_clock::now(), std::chrono::milliseconds(5));
}

int Daemon::Start(std::string_view config, bool withConfig, const std::vector<std::string>& args) {
  if (port_ == 0) port_ = FreePort();
  if (!linked_ && ::symlink(binary_.c_str(), Binary().c_str()) != 0) {
    throw std::runtime_error("symlink");
  }
  linked_ = true;
  if (withConfig) WriteConfig(config);
  pid_ = -1;  // a restart looks for the new server
  reaped_ = false;
  exitStatus_ = -1;
  Launch launch = Prepare(LogPath(), dir_.path(), Binary(), args, cpus_);
  const pid_t launcher = ::fork();
  if (launcher == 0) Exec(launch);
  int status = 0;
  ::waitpid(launcher, &status, 0);
  const int launcherExit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  // The launcher returns once the server serves, so its child is there already; after a failed
  // start there is none to wait for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (launcherExit == 0 && pid_ <= 0 && std::chrono::steady_clock::now() < deadline) {
    pid_ = FindChild(launcher);
    if (pid_ <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  WaitListening(deadline);
  return launcherExit;
}

void Daemon::StartForeground(std::string_view config, const std::vector<std::string>& args) {
  if (port_ == 0) port_ = FreePort();
  if (!linked_ && ::symlink(binary_.c_str(), Binary().c_str()) != 0) {
    throw std::runtime_error("symlink");
  }
  linked_ = true;
  WriteConfig(config);
  std::vector<std::string> all{"--foreground"};
  all.insert(all.end(), args.begin(), args.end());
  Launch launch = Prepare(LogPath(), dir_.path(), Binary(), all, cpus_);
  const pid_t child = ::fork();
  if (child == 0) Exec(launch);
  pid_ = child;
  reaped_ = false;  // a start after a Stop is a new process
  exitStatus_ = -1;
  ClaimedPids().insert(child);
  WaitListening(std::chrono::steady_clock::now() + std::chrono::seconds(10));
}

// More than a query: it reaps the child when it has ended. The kernel hands out the status only
// once, so it is stored, and the PID is not waited for again.
bool Daemon::Alive() const {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    auto* self = const_cast<Daemon*>(this);
    self->reaped_ = true;
    // A plain exit with 3 gives 3; an end by SIGSEGV, signal 11, gives 139.
    self->exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // SIGKILL and SIGTERM are the signals this class sends itself, so they do not count as a
    // crash.
    self->crashed_ = WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL &&
                     WTERMSIG(status) != SIGTERM;
    return false;
  }
  return true;
}

int Daemon::WaitExit(std::chrono::milliseconds timeout) {
  WaitUntil([&] { return !Alive(); }, timeout, std::chrono::milliseconds(5));
  return reaped_ ? exitStatus_ : -1;
}

// Port and link carry over from the first start, but its extra arguments are not repeated.
int Daemon::Restart() { return Start({}, /*withConfig=*/false); }

void Daemon::Kill() {
  if (!Alive()) return;
  ::kill(pid_, SIGKILL);
  WaitExit(std::chrono::milliseconds(10000));
}

int Daemon::Stop(std::chrono::milliseconds timeout) {
  // For a server that has already ended this is its recorded status; -1 if none was started.
  if (!Alive()) return reaped_ ? exitStatus_ : -1;
  ::kill(pid_, SIGTERM);
  return WaitExit(timeout);
}

long Daemon::RssKiB() const { return korvane::testing::RssKiB(pid_); }

}  // namespace korvane::testing
