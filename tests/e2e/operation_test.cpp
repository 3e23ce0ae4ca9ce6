// The daemon as an operator meets it: start-up that tells the truth, a clean detach, the options,
// the configuration check, the pid file, the log and the service manager's readiness message.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/log_sinks.h"
#include "support/daemon.h"
#include "support/line_client.h"
#include "support/login.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace korvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The answer a fresh connection gets to a first line such as "x", which is no login. Reading it
// shows that the server accepts and replies without having to log a user in.
const std::string kVersionError = "128 System Incompatible Korvane client or server version\r\n";
// What a daemon start tells its caller on a host where nothing takes syslog (this one, in CI).
const std::string kNoSyslog =
    "korvane-server: warning: nothing listens on /dev/log, so the server's log is lost; "
    "--foreground sends it to stderr\n";
// Asked at each call, so the exact comparisons of a start's output hold both on a host with a
// syslog listener (nothing extra) and on one without (the one warning line).
std::string NoSyslogNote() { return SyslogReachable() ? std::string() : kNoSyslog; }

// A value left at its defaults also stands for a pipe that could not be made. `status` and `ended`
// are separate because they can disagree: a launcher may exit 0 while a server it left behind
// still holds the pipe, which gives status 0 with `ended` false. A child ended by a signal shows
// as 128 plus its number, so SIGTERM (15) gives 143.
struct RunResult {
  int status = -1;      // exit status, -1 when it did not end in time (then it was killed)
  bool ended = false;   // its output pipe reached end of file in time
  std::string output;   // stdout and stderr together
};

// Runs the binary with these arguments in `dir`, reading its stdout and stderr through one pipe
// until end of file, as `$(korvane-server ...)` would. A server that kept the pipe open would
// hold it past the timeout.
RunResult RunBinary(const std::string& binary, const std::vector<std::string>& args,
              const std::string& dir, milliseconds timeout = milliseconds(5000)) {
  // `argv` holds pointers into these strings, so `all` must be complete before the pointers are
  // taken and stay unchanged until the exec. Both are built before the fork, which leaves the
  // child nothing but system calls to make.
  std::vector<std::string> all{binary};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  // Both ends close by themselves at the exec. The copies that dup2 puts on 1 and 2 do not inherit
  // the flag, so stdout and stderr are the only ways in which the new program can hold the pipe
  // open.
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(out[1], STDERR_FILENO);
    // The statuses 126 and 127 tell a directory that could not be entered from a binary that could
    // not be run. `_exit` leaves out the exit handlers and the flushing of stdio buffers, which
    // belong to the test process that was forked.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's own write end is closed by now; with it open, the read below could not reach end
  // of file however soon the child ended.
  RunResult run;
  const auto deadline = Clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    // Worked out again each round against one fixed deadline, so output that trickles in cannot
    // stretch the timeout. The cast drops fractions: with 0.4 ms left the result is 0 and the loop
    // ends.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    // A timeout and an interrupted poll both come back here; the check at the top of the loop
    // decides whether there is time for another round.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    // A read of 0 means that no process holds a write end any more, neither the launcher nor a
    // server it started. That is the fact `ended` records; a read error ends the loop in the same
    // way.
    if (n <= 0) {
      run.ended = true;
      break;
    }
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // After end of file the child gets 5 more seconds to exit, since closing its output comes
  // shortly before its end. Without end of file the limit is now: one look with WNOHANG, then
  // SIGKILL. `status` keeps its -1 in that case, and the killed child is still waited for so that
  // no zombie stays behind.
  for (auto until = Clock::now() + (run.ended ? seconds(5) : milliseconds(0));;) {
    // Waits for this one pid and not for whichever child ends first, because the tests wait for
    // detached servers by pid themselves and would lose their exit status.
    if (::waitpid(child, &status, WNOHANG) == child) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (Clock::now() >= until) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  return run;
}

// Counts line ends, not pieces of text: "a\nb" is 1 and an unfinished "a" is 0. A check for
// exactly 1 therefore also demands that the message ends in a newline.
int CountLines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Waits until the text that `read` returns holds `needle`.
template <typename Read>
bool EventuallyHolds(Read read, std::string_view needle, milliseconds timeout) {
  // `read` is called again at each try, so it has to fetch the text anew, as the `log` lambdas
  // below do; a callable that returned a stored copy would give the same answer until the timeout.
  return WaitUntil([&] { return read().find(needle) != std::string::npos; }, timeout);
}

// A listening socket on 127.0.0.1 that holds a port for the length of a test.
class PortHolder {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free one. The socket stays bound and
  // listening until the destructor closes it, and another bind to the same address and port fails
  // meanwhile with "Address already in use".
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 1);
    // `len` goes in as the room available and comes out as the size used. The call overwrites
    // `addr` with the port the kernel chose, in network byte order, hence the ntohs.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// --- start-up

TEST(StartUp, EachFailureSaysWhyOnOneLineAndLeavesNoProcess) {
  // Declared ahead of the loop so that the port is still occupied when the first case tries to
  // listen on it.
  PortHolder taken;
  // `expected` is looked for as a part of the output. Where it says little, as the bare ":" for
  // localhost, the loop compares the whole line afterwards, once the daemon's own port is known.
  struct Case {
    std::string config;  // empty: the configuration path is a directory
    std::string expected;
  };
  const std::string takenPort = std::to_string(taken.port());
  const std::vector<Case> cases = {
      {"[General]\nListeningInterface=127.0.0.1\nPort=" + takenPort + "\n",
       "korvane-server: cannot listen on 127.0.0.1:" + takenPort + ": Address already in use\n"},
      {"[General]\nListeningInterface=127.0.0.1\nPort=70000\n",
       "korvane-server: cannot listen on 127.0.0.1:70000: the port is outside 0-65535\n"},
      {"[General]\nListeningInterface=localhost\n",
       ":"},  // the port is the test's own: checked below
      {"[General]\nListeningInterface=192.0.2.1\n",
       ": Cannot assign requested address\n"},
      {"", "korvane-server: cannot read "},
  };
  for (const Case& c : cases) {
    Daemon daemon;
    int status;
    if (c.config.empty()) {
      // A directory at the configuration's path exists but cannot be read as a file, which gives
      // "Is a directory" instead of "No such file". Start is then told to write no configuration,
      // as it could not put one there.
      ASSERT_EQ(::mkdir(daemon.ConfigPath().c_str(), 0755), 0);
      status = daemon.Start("", /*withConfig=*/false);
    } else {
      status = daemon.Start(c.config);
    }
    const std::string output = daemon.LauncherOutput();
    EXPECT_EQ(status, 1) << c.config;
    // One line in all, so a failed start must not add the note about missing syslog to its reason,
    // not even on a host where a good start prints it.
    EXPECT_EQ(CountLines(output), 1) << output;
    EXPECT_NE(output.find(c.expected), std::string::npos) << output;
    // The launcher's exit status alone would not show a server process that was forked and then
    // left running after the failure.
    EXPECT_TRUE(ServerChildren().empty()) << c.config;
    EXPECT_FALSE(daemon.Alive());
    if (c.config.find("localhost") != std::string::npos) {
      EXPECT_EQ(output, "korvane-server: cannot listen on localhost:" +
                            std::to_string(daemon.port()) + ": not an IPv4 address\n");
    }
    if (c.config.empty()) {
      EXPECT_EQ(output, "korvane-server: cannot read " + daemon.ConfigPath() + ": Is a directory\n");
    }
  }
}

// Runs the launcher through RunBinary and not through Daemon::Start, because the point is what the
// caller's pipe sees. The configuration and the link to the binary are therefore put in the
// private directory by hand.
TEST(StartUp, ANormalStartIsSilentReturnsAtOnceAndDetaches) {
  Daemon daemon;
  daemon.WriteConfig("[General]\nListeningInterface=127.0.0.1\n");
  ASSERT_EQ(::symlink(Daemon::DefaultBinary().c_str(), daemon.Binary().c_str()), 0);
  const std::string pidPath = daemon.dir().path() + "/server.pid";
  // As $(korvane-server): the command's output pipe must end as soon as the launcher has.
  const RunResult run = RunBinary(daemon.Binary(), {"--pid-file", pidPath}, daemon.dir().path());
  EXPECT_TRUE(run.ended) << "the server kept the caller's output pipe open";
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, NoSyslogNote());

  // Read without waiting: the file must be complete once the launcher has returned. If it is
  // missing or empty, `pid` is 0 and the comparison with the real child fails.
  std::ifstream pidFile(pidPath);
  pid_t pid = 0;
  pidFile >> pid;
  const std::vector<pid_t> children = ServerChildren();
  // Stops the test here unless there is exactly one server, because the next line indexes the
  // vector and later ones signal and wait for that pid.
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0], pid);
  LineClient client;
  EXPECT_TRUE(client.Connect(daemon.port()));  // serving by the time the launcher returned
  // A session of its own, and none of the caller's descriptors.
  EXPECT_EQ(::getsid(pid), pid);
  for (int fd = 0; fd <= 2; ++fd) {
    char target[256] = {};
    const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    // readlink writes no terminating null. One byte less than the buffer is offered and the buffer
    // starts zeroed, so `target` is a proper C string for the comparison.
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null") << "descriptor " << fd;
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  // waitpid succeeds only for a child of the calling process, so the detached server has the test
  // as its parent by now. The call blocks until the server is gone, which makes the look for the
  // pid file below final and free of a race.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(::access(pidPath.c_str(), F_OK), 0) << "the pid file outlived a clean stop";
}

// The daemon's own warnings go to syslog: the caller sees them once, as --check-config words
// them, before the launcher returns 0.
TEST(StartUp, ADaemonStartShowsTheConfigWarningsToItsCaller) {
  // The configuration holds two problems, the misspelt `port` and the unknown `FooBar`. Both are
  // mere warnings, so the start still succeeds.
  Daemon daemon;
  const std::string config = "[General]\nListeningInterface=127.0.0.1\nport=1\nFooBar=2\n";
  ASSERT_EQ(daemon.Start(config), 0);
  std::string warnings;
  daemon.WriteConfig(config);  // as Start wrote it, with the test's Port
  // Can run beside the live server on the same configuration, since the check does not bind the
  // port.
  const RunResult check = RunBinary(daemon.Binary(), {"--check-config"}, daemon.dir().path());
  std::istringstream lines(check.output);
  // The check also prints the settings in force and a summary; just its warning lines are kept, in
  // their order, for the comparison with what the start printed.
  for (std::string line; std::getline(lines, line);) {
    if (line.find(": warning: ") != std::string::npos) warnings += line + "\n";
  }
  ASSERT_EQ(CountLines(warnings), 2) << check.output;
  // `port=1` is the third line of the text above but the fourth of the file, because the daemon
  // helper adds a line with the test's own Port ahead of it.
  EXPECT_NE(warnings.find(daemon.ConfigPath() + ":4: warning: port is not Port"), std::string::npos)
      << warnings;
  // Compared as a whole: the same warnings, in the same words and order, then the syslog note if
  // there is one, and nothing else.
  EXPECT_EQ(daemon.LauncherOutput(), warnings + NoSyslogNote());
  EXPECT_EQ(daemon.Stop(), 0);
}

TEST(StartUp, AFailedForegroundStartSaysWhyOnce) {
  Daemon daemon;
  daemon.StartForeground("[General]\nListeningInterface=127.0.0.1\nPort=70000\n");
  EXPECT_EQ(daemon.WaitExit(milliseconds(5000)), 1);
  const std::string output = daemon.LauncherOutput();
  // The configuration's own error line, then the cause, in the log on stderr and nowhere else.
  const std::string cause = "cannot listen on 127.0.0.1:70000: the port is outside 0-65535";
  // "error: cannot start: " is 21 characters long, so `at + 21 + cause.size()` is the position
  // just past the cause. The search from there finds a second copy of the reason, if the log has
  // one.
  const auto at = output.find("error: cannot start: " + cause);
  EXPECT_NE(at, std::string::npos) << output;
  EXPECT_EQ(output.find(cause, at + 21 + cause.size()), std::string::npos) << output;
  // This prefix marks what a launcher tells its caller. In the foreground the reason belongs to
  // the log, and seeing the prefix would mean that it was reported through both ways.
  EXPECT_EQ(output.find("korvane-server: "), std::string::npos) << output;
}

TEST(StartUp, ForegroundServesLogsToStderrAndStopsOnTermWithZero) {
  Daemon daemon;
  daemon.StartForeground("[General]\nListeningInterface=127.0.0.1\n");
  ASSERT_TRUE(daemon.Alive());
  LineClient client(daemon.port());
  client.SendLine("x");
  EXPECT_EQ(client.ReadLine(), kVersionError);
  EXPECT_EQ(daemon.Stop(), 0);
  // Taken after the stop, when the process has ended and its log is complete, so these searches
  // need no waiting.
  const std::string log = daemon.LauncherOutput();
  EXPECT_NE(log.find("info: korvane-server "), std::string::npos) << log;
  // No StoredMessagesFile is configured, hence "in memory only". In the foreground nothing is
  // forked off, so the pid in the line is that of the process the helper started.
  EXPECT_NE(log.find(" started: listening on 127.0.0.1:" + std::to_string(daemon.port()) +
                     ", configuration " + daemon.ConfigPath() +
                     ", stored messages in memory only, pid " + std::to_string(daemon.pid())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("info: stopping on SIGTERM"), std::string::npos) << log;
  EXPECT_NE(log.find("info: stopped"), std::string::npos) << log;
}

TEST(StartUp, ForegroundTellsTheServiceManagerWhenItServesAndWhenItStops) {
  TempDir socketDir;
  const std::string path = socketDir.path() + "/notify";
  // Bound before the server starts, because a datagram sent to a path where no socket is bound is
  // an error for its sender and the readiness message would be lost.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that at least one zero byte of the cleared `addr` remains behind the copied
  // path and ends it.
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // One call takes one whole datagram, so two messages cannot run together. After 10 s without one
  // the result is empty, which fails the comparison instead of hanging the test. Messages wait in
  // the socket's queue, so STOPPING can be read after Stop has returned.
  auto receive = [&]() -> std::string {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return {};
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  };

  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  // The server copies the environment when it is started, so the variable needs to be set just for
  // this start. It is removed right after, or servers started by later tests in this process would
  // try to notify a socket that is gone.
  Daemon daemon;
  daemon.StartForeground("[General]\nListeningInterface=127.0.0.1\n");
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(receive(), "READY=1\nMAINPID=" + std::to_string(daemon.pid()));
  // READY=1 is a promise that clients can connect, so this connection comes after the message and
  // not before it.
  LineClient client;
  EXPECT_TRUE(client.Connect(daemon.port()));
  EXPECT_EQ(daemon.Stop(), 0);
  EXPECT_EQ(receive(), "STOPPING=1");
  ::close(fd);
}

// --- the command line

TEST(CommandLine, AWrongCommandLineExitsTwoWithUsageAndStartsNothing) {
  Daemon daemon;
  // A configuration that a start would accept, so the exit status 2 can come from nothing but the
  // arguments. If a wrong option were overlooked, a server would come up on this port and the
  // probe at the end would reach it.
  daemon.WriteConfig("[General]\nListeningInterface=127.0.0.1\n");
  ASSERT_EQ(::symlink(Daemon::DefaultBinary().c_str(), daemon.Binary().c_str()), 0);
  // An unknown short and an unknown long option, an option whose value is missing, one whose value
  // is empty, a bare word, and a good option followed by a bad one: a valid beginning must not be
  // acted upon before the rest has been read.
  const std::vector<std::vector<std::string>> lines = {
      {"-v"}, {"--bogus"}, {"--config"}, {"--pid-file="}, {"start"}, {"--foreground", "-h"}};
  for (const auto& args : lines) {
    const RunResult run = RunBinary(daemon.Binary(), args, daemon.dir().path());
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_NE(run.output.find("korvane-server: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Usage: korvane-server"), std::string::npos) << run.output;
    EXPECT_TRUE(ServerChildren().empty()) << args[0];
  }
  LineClient probe;
  EXPECT_FALSE(probe.Connect(daemon.port()));
}

TEST(CommandLine, VersionAndHelpPrintAndStartNothing) {
  Daemon daemon;
  daemon.WriteConfig("[General]\nListeningInterface=127.0.0.1\n");
  ASSERT_EQ(::symlink(Daemon::DefaultBinary().c_str(), daemon.Binary().c_str()), 0);
  const RunResult version = RunBinary(daemon.Binary(), {"--version"}, daemon.dir().path());
  EXPECT_EQ(version.status, 0);
  // rfind with position 0 can match at the very start and nowhere else, which makes it a test for
  // a prefix.
  EXPECT_EQ(version.output.rfind("korvane-server ", 0), 0u) << version.output;
  EXPECT_EQ(CountLines(version.output), 1);
  // The commit, from git at configure time (a hex name, maybe with -dirty), or why there is none.
  static const std::regex named(
      R"(korvane-server [0-9.]+, commit ([0-9a-f]{7,}(-dirty)?|unknown, not built from a git checkout)\n)");
  // regex_match has to cover the whole output, its final newline included, so a warning before or
  // after the version would fail here.
  EXPECT_TRUE(std::regex_match(version.output, named)) << version.output;
  const RunResult help = RunBinary(daemon.Binary(), {"--help"}, daemon.dir().path());
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--foreground", "--config", "--pid-file", "--check-config"}) {
    EXPECT_NE(help.output.find(option), std::string::npos) << option;
  }
  EXPECT_TRUE(ServerChildren().empty());
  LineClient probe;
  EXPECT_FALSE(probe.Connect(daemon.port()));
}

TEST(CommandLine, ConfigOptionReadsThatFileAndPutsTheReportBesideIt) {
  Daemon daemon;
  TempDir elsewhere;
  const int port = FreePort();
  // The configuration is written by the test and not by the helper, so the helper has to be told
  // which port the server will use.
  daemon.SetPort(port);
  const std::string config = elsewhere.WriteFile(
      "dev.conf", "[General]\nListeningInterface=127.0.0.1\nSaveUsersListToFile=1\nPort=" +
                      std::to_string(port) + "\n");
  ASSERT_EQ(daemon.Start("", /*withConfig=*/false, {"--config", config}), 0);
  {
    // Leaving the block closes alice's connection. The report must then show her with status 4,
    // the one that the login tests see in "016 Cara 4" for a user who has left.
    LineClient alice = LoginClient(port, "alice");
    ASSERT_TRUE(alice.IsOpen());
  }
  EXPECT_EQ(daemon.Stop(), 0);
  // Read after the stop, when the server can no longer be in the middle of writing it.
  std::ifstream report(elsewhere.path() + "/ServerReport.txt");
  std::stringstream text;
  text << report.rdbuf();
  EXPECT_NE(text.str().find("alice=4;"), std::string::npos) << text.str();
  // The report follows the configuration given by --config; one beside the private directory's own
  // configuration path would mean that the option moved the settings but not the output.
  EXPECT_NE(::access(daemon.ReportPath().c_str(), F_OK), 0);
}

TEST(CommandLine, PidFileRefusesASecondLiveServer) {
  TempDir shared;
  const std::string pidPath = shared.path() + "/korvane.pid";
  Daemon first;
  ASSERT_EQ(first.Start("[General]\nListeningInterface=127.0.0.1\n", true, {"--pid-file", pidPath}),
            0);
  std::ifstream in(pidPath);
  pid_t written = 0;
  in >> written;
  EXPECT_EQ(written, first.pid());

  // Has a directory and a port of its own and shares nothing with the first server but the pid
  // file, so that file alone can be the cause of the refusal.
  Daemon second;
  EXPECT_EQ(second.Start("[General]\nListeningInterface=127.0.0.1\n", true,
                         {"--pid-file", pidPath}),
            1);
  EXPECT_EQ(second.LauncherOutput(), "korvane-server: the pid file " + pidPath +
                                         " is held by the running server " +
                                         std::to_string(first.pid()) + "\n");
  // The refused start must neither leave a process behind nor disturb the first server.
  EXPECT_EQ(ServerChildren(), std::vector<pid_t>{first.pid()});
  LineClient probe;
  // The second server's port was free, so a connection here would mean that it had begun to serve
  // before it looked at the pid file.
  EXPECT_FALSE(probe.Connect(second.port()));

  EXPECT_EQ(first.Stop(), 0);
  EXPECT_NE(::access(pidPath.c_str(), F_OK), 0);
  // A file left behind by a server that was killed holds no lock: the next start takes it.
  { std::ofstream stale(pidPath); stale << "999999\n"; }
  Daemon third;
  ASSERT_EQ(third.Start("[General]\nListeningInterface=127.0.0.1\n", true, {"--pid-file", pidPath}),
            0);
  // A new stream, opened after the start, reads what the third server wrote. Equality with its pid
  // also shows that the stale number was replaced.
  std::ifstream again(pidPath);
  pid_t now = 0;
  again >> now;
  EXPECT_EQ(now, third.pid());
  EXPECT_EQ(third.Stop(), 0);
}

// --- the configuration check

TEST(CheckConfig, PrintsWhatIsInForceAndEveryWarningAndNeverBinds) {
  // The first two cases name this port. The first must still end with status 0 and no word of
  // "cannot listen", although a real start on that address would fail.
  PortHolder held;  // a check that tried to listen on it would fail
  const std::string port = std::to_string(held.port());
  // Each entry of `expected` is searched for separately in the whole output, so their order does
  // not matter and other lines may stand between them.
  struct Case {
    std::string text;
    int status;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"[General]\nPort=" + port + "\nListeningInterface=127.0.0.1\n",
       0,
       {"  Port=" + port, "; line 2", "  ListeningInterface=127.0.0.1", "  DefaultTopic=Korvane",
        "; default", "0 errors, 0 warnings"}},
      {"[general]\nPort=" + port + "\n",
       0,
       {":1: warning: [general] is not [General]; section names are case-sensitive",
        "  Port=5400"}},
      {"[General]\nport=5404\nlisteninginterface=127.0.0.1\n",
       0,
       {":2: warning: port is not Port; keys are case-sensitive",
        ":3: warning: listeninginterface is not ListeningInterface; keys are case-sensitive: "
        "ignored, the default 0.0.0.0 (every interface) stays in force"}},
      {"[General]\nPort=54o5\n", 0,
       {":2: warning: Port=54o5 is not a number: the default 5400 stays in force"}},
      {"[General]\nPort=5405 ; comment\n", 0,
       {":2: warning: Port=5405 ; comment is not a number",
        "(';' starts a comment only at the start of a line)"}},
      {"[General]\nEveryoneCanChangeTopic=false\n", 0,
       {":2: warning: EveryoneCanChangeTopic=false is not a number (write 0 or 1): it stays on",
        "  EveryoneCanChangeTopic=1"}},
      {"[General]\nPort=0\n", 0, {":2: warning: Port=0: the server listens on a port the system"}},
      {"[General]\nPort=1\n[General]\nPort=2\nPort=3\n", 0,
       {":1: warning: [General] is given again at line 3",
        ":4: warning: key Port in [General] is given again at line 5: the last one wins",
        "  Port=3"}},
      {"[General]\nVulgarWarningMessage=%s said %d\n", 0,
       {":2: warning: VulgarWarningMessage holds a '%' form",
        "will close its sender's connection"}},
      {"[General]\nPort=70000\n", 1, {":2: error: Port=70000 is outside 0-65535", "1 error"}},
      {"[General]\nListeningInterface=localhost\n", 1,
       {":2: error: ListeningInterface=localhost is not an IPv4 address"}},
      {"[Genral]\nPrt=1\n[Bans]\n1=a|b\n", 0,
       {":1: warning: unknown section [Genral] (did you mean [General]?)",
        ":3: warning: unknown section [Bans] (did you mean [Ban]?)"}},
  };
  for (const Case& c : cases) {
    Daemon daemon;  // a private directory and the binary linked into it
    daemon.SetPort(held.port());
    ASSERT_EQ(::symlink(Daemon::DefaultBinary().c_str(), daemon.Binary().c_str()), 0);
    daemon.dir().WriteFile("korvaneServer.conf", c.text);
    const RunResult run = RunBinary(daemon.Binary(), {"--check-config"}, daemon.dir().path());
    EXPECT_EQ(run.status, c.status) << c.text << run.output;
    EXPECT_NE(run.output.find("configuration: " + daemon.ConfigPath()), std::string::npos);
    for (const std::string& line : c.expected) {
      EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n--- in ---\n" << run.output;
    }
    // Those words are how a start reports a failed bind, so finding them would mean that the check
    // had tried to open the port.
    EXPECT_EQ(run.output.find("cannot listen"), std::string::npos) << run.output;
    EXPECT_TRUE(ServerChildren().empty());
  }
}

TEST(CheckConfig, AFileThatCannotBeReadIsAnErrorAndNoFileIsAllDefaults) {
  Daemon daemon;
  ASSERT_EQ(::symlink(Daemon::DefaultBinary().c_str(), daemon.Binary().c_str()), 0);
  // No configuration exists in the fresh directory and none is named, which counts as a warning
  // and ends with 0. A file named by --config that is missing is an error instead, as a later test
  // shows.
  const RunResult none = RunBinary(daemon.Binary(), {"--check-config"}, daemon.dir().path());
  EXPECT_EQ(none.status, 0);
  EXPECT_NE(none.output.find(daemon.ConfigPath() +
                             ": warning: no such file: every setting at its default\n"),
            std::string::npos)
      << none.output;
  EXPECT_NE(none.output.find("  Port=5400"), std::string::npos);
  EXPECT_NE(none.output.find("0 errors, 1 warning\n"), std::string::npos) << none.output;
  // The same path, now taken by a directory. That mkdir succeeds also shows that the check before
  // it created no file there.
  ASSERT_EQ(::mkdir(daemon.ConfigPath().c_str(), 0755), 0);
  const RunResult directory = RunBinary(daemon.Binary(), {"--check-config"}, daemon.dir().path());
  EXPECT_EQ(directory.status, 1);
  EXPECT_NE(directory.output.find("error: cannot read " + daemon.ConfigPath() + ": Is a directory"),
            std::string::npos)
      << directory.output;
}

// --check-config fails exactly when a start would, and says what the start says: the stored-
// messages file and the pid file, each with the path and why.
TEST(CheckConfig, ChecksTheFilesTheStartOpensAndFailsExactlyWhenTheStartWould) {
  struct Case {
    std::string name;
    std::string stored;   // StoredMessagesFile, relative to the private directory when not /
    std::string pidFile;  // --pid-file, likewise; empty for none
    std::string says;     // the start's one line after "korvane-server: ", or "" for a good start
  };
  // `says` must be part of both outputs, the check's and the start's, so it holds just the words
  // they share. Cases where the temporary directory's name would appear use the fixed words around
  // it.
  const std::vector<Case> cases = {
      {"a stored file in a directory that is missing", "/nonexistent/x.db", "",
       "stored messages file /nonexistent/x.db cannot be created: its directory /nonexistent does "
       "not exist"},
      {"a stored file that is not a database", "text.db", "", "is not a stored-messages database"},
      {"a stored file of ours", "ours.db", "", ""},
      {"a new stored file", "new.db", "", ""},
      {"a pid file in a directory that is missing", "", "gone/server.pid",
       "cannot be created: its directory "},
      {"a pid file that can be made", "", "server.pid", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon daemon;
    const std::string dir = daemon.dir().path();
    // Present in each case, though one of them uses it. It is 610 bytes of plain text, so that
    // case is refused for what the file contains and not because it is missing or empty.
    daemon.dir().WriteFile("text.db", "[General]\n" + std::string(600, 'x'));
    // A separate server creates the file, which gives it the real format, and is stopped before
    // the check so that nothing else has the file open.
    if (c.stored == "ours.db") {  // made by a server of its own
      Daemon maker;
      ASSERT_EQ(maker.Start("[General]\nListeningInterface=127.0.0.1\nStoredMessagesFile=" + dir +
                            "/ours.db\n"),
                0);
      EXPECT_EQ(maker.Stop(), 0);
    }
    const std::string general = "[General]\nListeningInterface=127.0.0.1\n" +
                                (c.stored.empty() ? "" : "StoredMessagesFile=" + c.stored + "\n");
    daemon.WriteConfig(general);
    // The configuration is named explicitly because the binary is run here from its own place and
    // not through the link in the private directory.
    std::vector<std::string> args = {"--check-config", "--config", daemon.ConfigPath()};
    // Made absolute, so that the check and the start mean the same file. For "gone/server.pid" the
    // directory "gone" does not exist, which is the failure wanted.
    const std::string pidPath = c.pidFile.empty() ? "" : dir + "/" + c.pidFile;
    if (!pidPath.empty()) args.insert(args.end(), {"--pid-file", pidPath});
    const RunResult check = RunBinary(Daemon::DefaultBinary(), args, dir);
    EXPECT_EQ(check.status, c.says.empty() ? 0 : 1) << check.output;
    if (!c.says.empty()) {
      EXPECT_NE(check.output.find(": error: "), std::string::npos) << check.output;
      EXPECT_NE(check.output.find(c.says), std::string::npos) << check.output;
    }
    // Has to come before the start below, which may create new.db itself. The check must find out
    // whether the file could be made without making it.
    EXPECT_NE(::access((dir + "/new.db").c_str(), F_OK), 0) << "the check created the file";
    EXPECT_TRUE(ServerChildren().empty());

    std::vector<std::string> startArgs;
    if (!pidPath.empty()) startArgs = {"--pid-file", pidPath};
    // The same settings and the same pid file option as the check had, so a different outcome can
    // only mean that the check and the start judge them differently.
    const int status = daemon.Start(general, true, startArgs);
    const std::string output = daemon.LauncherOutput();
    if (c.says.empty()) {
      EXPECT_EQ(status, 0) << output;
      EXPECT_EQ(daemon.Stop(), 0);
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(CountLines(output), 1) << output;
      EXPECT_EQ(output.rfind("korvane-server: ", 0), 0u) << output;
      EXPECT_NE(output.find(c.says), std::string::npos) << output;
      EXPECT_TRUE(ServerChildren().empty());
    }
  }
}

// A mistyped --config must not run the defaults on every interface: the start and the check
// both refuse it, naming the file.
TEST(CheckConfig, ANamedFileThatIsMissingStopsTheStartAndFailsTheCheck) {
  // The first name is missing from a directory that exists, the second lies in directories that do
  // not; both must be reported in the same way.
  for (const std::string name : {"typo.conf", "no/such/dir.conf"}) {
    Daemon daemon;
    const std::string missing = daemon.dir().path() + "/" + name;
    EXPECT_EQ(daemon.Start("", /*withConfig=*/false, {"--config", missing}), 1);
    EXPECT_EQ(daemon.LauncherOutput(),
              "korvane-server: cannot read " + missing + ": No such file or directory\n");
    EXPECT_TRUE(ServerChildren().empty());
    // No link is made here: Start has already put the binary at this path, even though the server
    // itself refused to run.
    const RunResult check =
        RunBinary(daemon.Binary(), {"--check-config", "--config", missing}, daemon.dir().path());
    EXPECT_EQ(check.status, 1) << check.output;
    EXPECT_NE(check.output.find(missing + ": error: cannot read " + missing +
                                ": No such file or directory: the server cannot start"),
              std::string::npos)
        << check.output;
    EXPECT_NE(check.output.find("1 error, 0 warnings"), std::string::npos) << check.output;
  }
  // In the foreground, the log says it once.
  Daemon foreground;
  const std::string typo = foreground.dir().path() + "/typo.conf";
  foreground.StartForeground("", {"--config", typo});
  EXPECT_EQ(foreground.WaitExit(milliseconds(5000)), 1);
  const std::string log = foreground.LauncherOutput();
  EXPECT_NE(log.find("error: cannot start: cannot read " + typo + ": No such file or directory"),
            std::string::npos)
      << log;
  // One line in all: the failed start must add neither configuration warnings nor a closing
  // message to its reason.
  EXPECT_EQ(CountLines(log), 1) << log;
}

// The admin listener's two keys are settings like the others: listed with their source, never
// "unknown", and what is wrong with their values is a warning of --check-config and of a start.
TEST(CheckConfig, TheAdminListenerKeysAreCheckedAndShownToTheDaemonsCaller) {
  Daemon daemon;
  ASSERT_EQ(::symlink(Daemon::DefaultBinary().c_str(), daemon.Binary().c_str()), 0);
  const std::string token = daemon.dir().WriteFile("admin.token", "short\n");
  // Set explicitly, because the mode of a newly created file depends on the umask of whoever runs
  // the tests.
  ASSERT_EQ(::chmod(token.c_str(), 0644), 0);
  const int adminPort = FreePort();
  const std::string open = "0.0.0.0:" + std::to_string(adminPort);
  daemon.dir().WriteFile("korvaneServer.conf", "[General]\nAdminListen=" + open +
                                                   "\nAdminTokenFile=admin.token\n");
  const RunResult check = RunBinary(daemon.Binary(), {"--check-config"}, daemon.dir().path());
  EXPECT_EQ(check.status, 0) << check.output;
  for (const std::string& line :
       std::vector<std::string>{"  AdminListen=" + open, "  AdminTokenFile=admin.token",
        ": warning: AdminListen " + open + " is not on loopback",
        ": warning: AdminTokenFile " + token + " can be read by other users",
        ": warning: AdminTokenFile " + token + ": the token is shorter than 16 characters",
        std::string("0 errors, 3 warnings")}) {
    EXPECT_NE(check.output.find(line), std::string::npos) << line << "\n--- in ---\n" << check.output;
  }
  EXPECT_EQ(check.output.find("unknown key"), std::string::npos) << check.output;

  // On loopback, the start tells its caller about the token, and nothing about the address.
  const std::string config = "[General]\nListeningInterface=127.0.0.1\nAdminListen=127.0.0.1:" +
                             std::to_string(adminPort) + "\nAdminTokenFile=admin.token\n";
  // A second daemon with a directory of its own. AdminTokenFile is a relative name, so a token
  // file has to be there too, and it must be in place before the start that checks it.
  Daemon started;
  const std::string startedToken = started.dir().WriteFile("admin.token", "short\n");
  ASSERT_EQ(::chmod(startedToken.c_str(), 0644), 0);
  ASSERT_EQ(started.Start(config), 0) << started.LauncherOutput();
  const std::string output = started.LauncherOutput();
  // Unlike the warnings about misspelt keys, this one has no line number after the configuration's
  // path: it concerns the token file and not a line of the configuration.
  EXPECT_NE(output.find(started.ConfigPath() + ": warning: AdminTokenFile " + startedToken +
                        " can be read by other users\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("the token is shorter than 16 characters\n"), std::string::npos) << output;
  EXPECT_EQ(output.find("loopback"), std::string::npos) << output;
  EXPECT_EQ(started.Stop(), 0);
}

// --- the log

TEST(ServerLog, RunningServerLogsEachConfigWarningOncePerVersionOfTheFile) {
  Daemon daemon;
  daemon.StartForeground("[General]\nListeningInterface=127.0.0.1\nport=1\n");
  auto log = [&] { return daemon.LauncherOutput(); };
  ASSERT_TRUE(EventuallyHolds(log, "started", seconds(5)));
  const std::string warning = "warning: " + daemon.ConfigPath() + ":4: port is not Port";
  // Every login reads the configuration: the warning is still logged once.
  // They stay connected: a departure's 016 could reach the next login before its 212.
  std::vector<LineClient> users;
  // Five logins, each of which reads the configuration. Logging at each read would give at least
  // five copies of the warning where one is allowed.
  for (int i = 0; i < 5; ++i) {
    users.push_back(LoginClient(daemon.port(), "u" + std::to_string(i)));
    ASSERT_TRUE(users.back().IsOpen()) << i;
  }
  // A new version of the file with a new problem: that one is logged when it is read.
  daemon.WriteConfig("[General]\nListeningInterface=127.0.0.1\nport=1\nIPFiltering=yes\n");
  { LineClient late = LoginClient(daemon.port(), "late"); }
  // Waits for the new problem, which shows that the second version has been read, before the
  // server is stopped and the older warning is counted.
  ASSERT_TRUE(EventuallyHolds(log, "IPFiltering=yes is not a number", seconds(5))) << log();
  EXPECT_EQ(daemon.Stop(), 0);
  const std::string text = log();
  std::size_t count = 0;
  // Moving on by one character is what makes the loop advance; searching from `at` again would
  // find the same match for ever.
  for (auto at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << "once for each version of the file\n" << text;
}

// An edited start-up setting is not taken by the running server: the log says so once for each
// change, however many versions of the file follow.
TEST(ServerLog, AChangedStartUpSettingIsLoggedOnceAsWaitingForTheNextStart) {
  Daemon daemon;
  const std::string base = "[General]\nListeningInterface=127.0.0.1\n";
  daemon.StartForeground(base);
  auto log = [&] { return daemon.LauncherOutput(); };
  ASSERT_TRUE(EventuallyHolds(log, "started", seconds(5)));
  const std::string port = std::to_string(daemon.port());
  // Just a number that differs from the port in force. The running server must report it and not
  // move to it, so it does not matter whether the port is free.
  const std::string moved = std::to_string(daemon.port() + 1);
  // Written as given, so Port is set on its own line.
  daemon.dir().WriteFile("korvaneServer.conf",
                         base + "Port=" + moved + "\nDefaultTopic=News\nBanMessage=one\n");
  const std::string portLine = "info: configuration: Port is now " + moved +
                               " in the file; it takes effect at the next start (" + port +
                               " stays in force)";
  // No client has connected yet, so the server has to notice the edited file by itself, without a
  // login to make it read the configuration.
  ASSERT_TRUE(EventuallyHolds(log, portLine, seconds(5))) << log();
  ASSERT_TRUE(EventuallyHolds(log,
                              "info: configuration: DefaultTopic is now News in the file; it "
                              "takes effect at the next start (Korvane stays in force)",
                              seconds(5)))
      << log();
  // A later version that changes only a setting read at each use: nothing more about Port.
  daemon.dir().WriteFile("korvaneServer.conf",
                         base + "Port=" + moved + "\nDefaultTopic=News\nBanMessage=two\n");
  // BanMessage changes again and ListeningInterface is now given twice with one value. If the
  // server sees this write and the one before it as a single version, the counts below still hold.
  daemon.dir().WriteFile("korvaneServer.conf", base + "Port=" + moved +
                                                   "\nDefaultTopic=News\nBanMessage=three\n"
                                                   "ListeningInterface=127.0.0.1\n");
  { LineClient probe = LoginClient(daemon.port(), "probe"); }  // the server still serves here
  const std::string interfaceLine = "configuration: ListeningInterface";
  // That a line does not appear cannot be waited for. The pause gives the server time to log a
  // wrong one before it is stopped and the log is searched.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(daemon.Stop(), 0);
  const std::string text = log();
  std::size_t count = 0;
  for (auto at = text.find(portLine); at != std::string::npos; at = text.find(portLine, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << text;
  EXPECT_EQ(text.find(interfaceLine), std::string::npos) << "the same value twice is no change\n"
                                                         << text;
}

// How long a user was online, which a slow run may make a second more: "after <t> online".
std::string MaskOnlineTimes(const std::string& log) {
  // Hours and minutes are optional and seconds are not, so "after 5s online" and "after 1h2m3s
  // online" both become "after <t> online".
  static const std::regex time(R"(after (\d+h)?(\d+m)?\d+s online)");
  return std::regex_replace(log, time, "after <t> online");
}

// Who came and went, from the foreground log: one line per accepted login and one per departure
// with its cause; what the client chose is escaped, no message text is written.
TEST(ServerLog, EveryLoginAndDepartureLeavesOneLine) {
  Daemon daemon;
  daemon.StartForeground("[General]\nListeningInterface=127.0.0.1\n");
  // Masked at each read, so the expected texts below can be given in full, whatever time the run
  // took.
  auto log = [&] { return MaskOnlineTimes(daemon.LauncherOutput()); };
  ASSERT_TRUE(EventuallyHolds(log, "started", seconds(5)));

  LineClient ann = LoginClient(daemon.port(), "ann", 0, "cid \"7\"\x01");
  LineClient bea = LoginClient(daemon.port(), "bea");
  LineClient cara = LoginClient(daemon.port(), "cara");
  ASSERT_TRUE(ann.IsOpen() && bea.IsOpen() && cara.IsOpen());
  // The client id is cid, a space, a quote, 7, a quote and the byte 1. A quote is 0x22, so the log
  // shows \x22, the plain 7, \x22 and \x01; "\x227" is an escape followed by a digit. Without this
  // a client could end the quoted field itself and write what looks like more of the log line.
  EXPECT_TRUE(EventuallyHolds(
      log, "info: login: ann from 127.0.0.1, client id \"cid \\x227\\x22\\x01\"", seconds(5)))
      << log();
  // Sent so that the log has a chance to contain the words; the last check of the test demands
  // that it does not.
  ann.SendLine("127 bea secret words");
  ann.Close();
  EXPECT_TRUE(EventuallyHolds(
      log, "info: left: ann from 127.0.0.1 after <t> online, the client closed the connection",
      seconds(5)))
      << log();
  // A second login on bea's open connection. Her old nick leaves with a cause of its own although
  // the connection goes on, and the new nick gets an ordinary login line.
  bea.SendLine(LoginLine("bea2"));
  EXPECT_TRUE(
      EventuallyHolds(log, "info: login: bea2 from 127.0.0.1, client id \"cid\"", seconds(5)));
  // Copied once bea2's login is in the log. As the departure has to come first, it must already be
  // in this copy, and both positions are compared within the same text.
  const std::string text = log();
  const auto left =
      text.find("info: left: bea from 127.0.0.1 after <t> online, the connection logged in again");
  EXPECT_NE(left, std::string::npos) << text;
  EXPECT_LT(left, text.find("login: bea2")) << "the departure comes first";

  // cara and bea2 are still connected, so the stop itself must write their departures, and with
  // that as the cause.
  EXPECT_EQ(daemon.Stop(), 0);
  const std::string all = log();
  EXPECT_NE(all.find("info: left: cara from 127.0.0.1 after <t> online, the server is stopping"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("info: left: bea2 from 127.0.0.1 after <t> online, the server is stopping"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("secret"), std::string::npos) << "a message's text reached the log";
}

TEST(ServerLog, RefusedLoginOutputCapAndBanSweepEachLeaveTheirLine) {
  Daemon daemon;
  daemon.StartForeground(
      "[General]\nListeningInterface=127.0.0.1\nBanMessage=go away\n[Ban]\n1=cid-banned|\n");
  auto log = [&] { return MaskOnlineTimes(daemon.LauncherOutput()); };
  // The deadline for the ban sweep at the end is counted from here, as the sweep runs by the
  // server's clock and not from the moment the ban is written.
  const auto started = Clock::now();

  LineClient banned = LoginClient(daemon.port(), "mallory", 0, "cid-banned");
  EXPECT_TRUE(EventuallyHolds(
      log, "info: refused a login of mallory from 127.0.0.1: banned by [Ban]", seconds(5)))
      << log();

  // Bob floods alice, who never reads, until her output passes the hard cap.
  LineClient alice = LoginClient(daemon.port(), "alice");
  LineClient bob = LoginClient(daemon.port(), "bob");
  // Not banned yet: her client id is added to [Ban] later, so she logs in normally and can be
  // removed only by the sweep.
  LineClient carol = LoginClient(daemon.port(), "carol", 0, "cid-late");
  ASSERT_TRUE(alice.IsOpen() && bob.IsOpen() && carol.IsOpen());
  // Relayed to alice as "028 bob " plus the text and "\r\n", this is 8 + 16000 + 2 = 16010 bytes.
  // So 1048 lines pass 16 MiB, not counting what the socket buffers take in first. The loop's
  // limit of 8192 lines is about 125 MiB, far beyond both.
  const std::string line = "127 alice " + std::string(16000, 'z');
  const auto floodDeadline = Clock::now() + seconds(60);
  for (int i = 0; i < 8192 && Clock::now() < floodDeadline; ++i) {
    bob.SendLine(line);
    if (i % 256 == 255 &&
        log().find("limit: 127.0.0.1: closed, its unsent output would pass the 16 MiB cap") !=
            std::string::npos) {
      break;
    }
  }
  // The loop may also have ended by its count or its deadline, so the line is required here,
  // whichever way it ended.
  EXPECT_TRUE(EventuallyHolds(
      log, "info: limit: 127.0.0.1: closed, its unsent output would pass the 16 MiB cap (output cap, 1 so far)",
      seconds(10)));
  EXPECT_TRUE(
      EventuallyHolds(log,
                      "info: left: alice from 127.0.0.1 after <t> online, the server closed "
                      "the connection (a limit or a bad line)",
                      seconds(10)))
      << log();

  // Carol is banned while connected: the first minute's sweep closes her.
  daemon.WriteConfig(
      "[General]\nListeningInterface=127.0.0.1\nBanMessage=go away\n[Ban]\n1=cid-banned|\n"
      "2=cid-late|\n");
  // What remains of 130 s since the start. If the flood took 60 s, 70 s are left, which still
  // holds a whole minute and so the next sweep.
  const auto left = seconds(130) - std::chrono::duration_cast<seconds>(Clock::now() - started);
  EXPECT_TRUE(EventuallyHolds(
      log, "info: ban sweep: closed the connection of carol from 127.0.0.1 (banned by [Ban])",
      std::chrono::duration_cast<milliseconds>(left)))
      << log();
  // Two lines belong to this event: the sweep names whom it closed, and the usual departure line
  // gives the sweep as its cause.
  EXPECT_TRUE(EventuallyHolds(log, "online, closed by the ban sweep", seconds(5))) << log();
  EXPECT_NE(log().find("info: left: carol from 127.0.0.1 after "), std::string::npos);
  EXPECT_EQ(daemon.Stop(), 0);
  EXPECT_EQ(log().find("zzzz"), std::string::npos) << "a message's text reached the log";
}

TEST(ServerLog, ThousandsOfBadLinesCannotMakeTheLogGrowWithoutBound) {
  // At the debug level each malformed login is worth a line, so a client could fill the log as
  // fast as it can connect; the rate limit is what has to hold it back.
  Daemon daemon;
  daemon.StartForeground("[General]\nListeningInterface=127.0.0.1\nLogLevel=debug\n");
  auto log = [&] { return daemon.LauncherOutput(); };
  ASSERT_TRUE(EventuallyHolds(log, "started", seconds(5)));
  // The lines of the start are left out of the count, so that only what the bad logins and the
  // stop add is measured against the limit.
  const int before = CountLines(log());
  // Each malformed login is a debug line and the end of its connection; a logged-in client's
  // failed command is another. Bounded: 3000 lines, 30 s.
  const auto start = Clock::now();
  int sent = 0;
  for (; sent < 3000 && Clock::now() - start < seconds(30); ++sent) {
    LineClient client(daemon.port());
    // Two kinds of malformed login by turns: an even number sends 100 empty fields, an odd one
    // just three, too few for a login.
    client.SendLine(sent % 2 ? "112 not|a|login" : "112 " + std::string(100, '|'));
    // Waiting for the close means that each login has been dealt with before the next begins, so
    // `sent` is close to the number of lines the server wanted to log. A connection that stays
    // open costs 2 s at most.
    client.WaitClosed(seconds(2));
  }
  // Measured before the stop, as the allowance grows with the time during which bad logins came
  // in.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_EQ(daemon.Stop(), 0);
  const std::string text = log();
  const int added = CountLines(text) - before;
  // The limit: a burst, then a steady rate (plus the stop lines and the dropped-lines notes).
  const double bound = kLogBurst + kLogPerSecond * (elapsed + 1) + 10;
  // A run of 30 s, for example, may add up to kLogBurst + 31 * kLogPerSecond + 10 lines. The extra
  // second covers the time around the measured stretch and the 10 are for lines that are not about
  // logins.
  EXPECT_LT(added, bound) << sent << " bad logins in " << elapsed << " s";
  // On a slow machine fewer logins may get through than the limit allows. Nothing need be dropped
  // then, so the note is demanded only when more were sent than could be logged.
  if (sent > bound) {
    EXPECT_NE(text.find("log lines dropped by the rate limit"), std::string::npos)
        << "the log must say that lines were held back";
  }
  // Shows that the logins did reach the log at the debug level; without it, a server that logged
  // nothing at all would pass the upper limit too.
  EXPECT_NE(text.find("debug: refused a login from 127.0.0.1: the login line is malformed"),
            std::string::npos);
}

}  // namespace
}  // namespace korvane::testing
