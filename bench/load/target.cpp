/*
 * Launches the server or the floor as a child process on a free port, watches it, and ends it.
 * Start picks the port, launches through the test kit's Daemon or through fork and exec, and then
 * polls until a connection succeeds. Alive and Stop first look at server_; without it they work on
 * pid_ and reaped_, which describe the forked floor. Alive is also where an ended process has its
 * exit status collected, so Stop relies on it while waiting.
 */
#include "load/target.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/sockets.h"
#include "support/wait_until.h"

namespace bench {

namespace {

// Runs in the forked child before execv, which keeps the mask. An empty list leaves the affinity
// inherited from the forking thread.
void PinSelf(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  ::sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

std::vector<int> ParseCpuList(const std::string& text) {
  std::vector<int> cpus;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    if (part.empty()) continue;
    const auto dash = part.find('-');
    const int first = std::atoi(part.substr(0, dash).c_str());
    // "5-6" gives first 5 and last 6; "4" has no dash, so both are 4. A reversed range such as
    // "6-5" adds nothing.
    const int last = dash == std::string::npos ? first : std::atoi(part.substr(dash + 1).c_str());
    for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

std::map<long, int64_t> ThreadCpuNs(pid_t pid) {
  std::map<long, int64_t> threads;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(base.c_str());
  if (tasks == nullptr) return threads;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string text = korvane::testing::ReadSmallFile(base + "/" + entry->d_name + "/schedstat");
    // The first schedstat field is the run time, and atoll stops at the space after it. A thread
    // with no readable text gets no entry rather than a zero.
    if (!text.empty()) threads[std::atol(entry->d_name)] = std::atoll(text.c_str());
  }
  ::closedir(tasks);
  return threads;
}

void PrepareProcess() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  korvane::testing::RaiseFileLimitToMax();
  ::signal(SIGPIPE, SIG_IGN);
}

Target::~Target() {
  if (pid() > 0) Stop();
}

bool Target::Start(const std::string& config, const std::vector<std::string>& floorArgs) {
  // A port another process took between the pick and the bind: try a fresh one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = korvane::testing::FreePort();
    const bool started = kind_ == Kind::kServer ? StartServer(config) : StartFloor(floorArgs);
    if (started && WaitListening()) return true;
    if (pid() > 0) Stop();
    // Clear what the failed attempt left: a stale server_ would decide Alive and pid(), and a set
    // reaped_ would make the next child look dead.
    server_.reset();
    pid_ = -1;
    reaped_ = false;
  }
  return false;
}

bool Target::StartServer(const std::string& config) {
  server_ = std::make_unique<korvane::testing::Daemon>(binary_);
  server_->SetPort(port_);
  server_->SetCpus(cpus_);
  return server_->Start("[General]\n" + config) == 0 && server_->pid() > 0;
}

bool Target::StartFloor(const std::vector<std::string>& args) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    PinSelf(cpus_);
    std::vector<std::string> words{binary_, "--port", std::to_string(port_)};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into words, which must not change before execv.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    ::execv(binary_.c_str(), argv.data());
    ::_exit(127);
  }
  pid_ = child;
  return true;
}

bool Target::WaitListening() {
  return korvane::testing::WaitUntil(
      [&] {
        // A dead child fails the check even if another process answers on the port.
        if (!Alive()) return false;
        const int fd = korvane::testing::ConnectTo(port_, /*nonBlocking=*/true, 200);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(5));
}

bool Target::Alive() {
  if (server_) {
    const bool alive = server_->Alive();
    if (!alive) exitStatus_ = server_->WaitExit(std::chrono::milliseconds(0));
    return alive;
  }
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    // A floor ended by SIGSEGV (11) reports 139.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

int Target::Stop() {
  constexpr auto kPatience = std::chrono::seconds(15);
  if (server_) {
    exitStatus_ = server_->Stop(kPatience);
    if (exitStatus_ < 0) server_->Kill();
    return exitStatus_;
  }
  if (pid_ <= 0) return -1;
  if (!Alive()) return exitStatus_;
  ::kill(pid_, SIGTERM);
  if (korvane::testing::WaitUntil([&] { return !Alive(); }, kPatience,
                                  std::chrono::milliseconds(5))) {
    return exitStatus_;
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // Once reaped, the pid may be reused, so Alive must not wait on it again.
  reaped_ = true;
  exitStatus_ = -1;
  return -1;
}

}  // namespace bench
