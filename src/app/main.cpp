// Process entry: read the options, work out where the configuration lives, block signals, fork
// once into the background (unless --foreground), run the chat server until SIGTERM.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/chat_server.h"
#include "app/pid_file.h"
#include "app/service_notify.h"
#include "app/start_checks.h"
#include "common/heap.h"
#include "common/log.h"
#include "common/log_sinks.h"
#include "config/config_check.h"
#include "config/settings.h"

#ifndef KORVANE_VERSION
#define KORVANE_VERSION "unknown"
#endif
#ifndef KORVANE_COMMIT
#define KORVANE_COMMIT "unknown"
#endif

namespace {

constexpr std::string_view kUsage =
    "Usage: korvane-server [--foreground] [--config FILE] [--pid-file FILE]\n"
    "  or:  korvane-server --check-config [--config FILE] [--pid-file FILE]\n"
    "  or:  korvane-server --version | --help\n";

constexpr std::string_view kHelp =
    "Starts the Korvane chat server. Without options it forks into the background and reads\n"
    "korvaneServer.conf in the directory of the path it was started under.\n"
    "\n"
    "  --foreground      stay in the foreground and log to stderr (for systemd and containers);\n"
    "                    SIGTERM or Ctrl-C stops it\n"
    "  --config FILE     read FILE instead; the report file then goes beside it\n"
    "  --pid-file FILE   write the server's pid to FILE once it serves, remove it at a clean\n"
    "                    stop; refused while another live server holds FILE\n"
    "  --check-config    print every setting in force with its source, and every warning;\n"
    "                    exit 1 when the configuration (or the --pid-file) would stop a start;\n"
    "                    it opens and binds nothing\n"
    "  --version         print the version\n"
    "  --help            print this help\n"
    "\n"
    "Exit status: 0 once the server serves (or after a clean stop in the foreground), 1 when it\n"
    "cannot start, 2 for a wrong command line.\n";

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Options {
  bool foreground = false;
  bool checkConfig = false;
  bool version = false;
  bool help = false;
  std::optional<std::string> config;
  std::optional<std::string> pidFile;
};

void PrintTo(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void UsageError(const std::string& message) {
  PrintTo(STDERR_FILENO, "korvane-server: " + message + "\n" + std::string(kUsage));
  std::exit(kExitUsage);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // "--name value" or "--name=value"
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (arg == name) {
        if (i + 1 >= argc) UsageError("option " + std::string(name) + " needs a file");
        return std::string(argv[++i]);
      }
      if (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
          arg[name.size()] == '=') {
        return std::string(arg.substr(name.size() + 1));
      }
      return std::nullopt;
    };
    if (arg == "--foreground") {
      options.foreground = true;
    } else if (arg == "--check-config") {
      options.checkConfig = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--help") {
      options.help = true;
    } else if (auto config = value("--config")) {
      if (config->empty()) UsageError("option --config needs a file");
      options.config = std::move(config);
    } else if (auto pidFile = value("--pid-file")) {
      if (pidFile->empty()) UsageError("option --pid-file needs a file");
      options.pidFile = std::move(pidFile);
    } else if (!arg.empty() && arg[0] == '-') {
      UsageError("unknown option '" + std::string(arg) + "'");
    } else {
      UsageError("unexpected argument '" + std::string(arg) + "'");
    }
  }
  return options;
}

// A relative path made absolute from the working directory as it is now.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

volatile sig_atomic_t StopFlag = 0;
volatile sig_atomic_t HangUpFlag = 0;

// Installed so that SIGTERM and SIGHUP are caught, not left at their default actions (either
// would end the process), should any thread ever run with them unblocked. It never runs: every
// thread blocks both from before the first thread exists, and the main thread takes them with
// sigwait, which picks a pending signal up without delivering it to a handler.
void SignalHandler(int signalNumber) {
  if (signalNumber == SIGHUP) HangUpFlag = 1;
  if (signalNumber == SIGTERM) StopFlag = 1;
}

// How the server tells whoever started it that it serves, or why it could not start.
class StartReport {
 public:
  virtual ~StartReport() = default;
  virtual void Ready() = 0;
  virtual void Failed(const std::string& message) = 0;
};

// --foreground: the log is stderr already, and its "cannot start" line says why.
class ForegroundReport : public StartReport {
 public:
  void Ready() override {}
  void Failed(const std::string&) override {}
};

// The daemon child: one byte 'R' for ready, or the failure's message, over the readiness pipe
// to the parent, which waits for it before it exits.
class PipeReport : public StartReport {
 public:
  explicit PipeReport(int fd) : fd_(fd) {}
  ~PipeReport() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void Ready() override {
    PrintTo(fd_, "R");
    ::close(fd_);
    fd_ = -1;
  }
  void Failed(const std::string& message) override {
    PrintTo(fd_, "E" + message);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// What the caller of a daemon start is told besides a failure: the configuration's warnings,
// one line each as --check-config gives them (the daemon's own go to syslog only), and, once the
// server serves, that its log is lost when nothing takes syslog.
struct StartNotes {
  std::string warnings;
  std::string served;
};

StartNotes NotesFor(const std::string& configPath, bool named) {
  StartNotes notes;
  try {
    korvane::ConfigCheck check = korvane::CheckConfigFile(configPath, named);
    korvane::AddStartChecks(check, configPath);
    for (const korvane::ConfigProblem& problem : check.problems) {
      if (!problem.error) notes.warnings += korvane::FormatProblem(configPath, problem) + "\n";
    }
  } catch (const std::exception&) {
    // The start reads the file again and says what is wrong with it.
  }
  if (!korvane::SyslogReachable()) {
    notes.served =
        "korvane-server: warning: nothing listens on /dev/log, so the server's log is lost; "
        "--foreground sends it to stderr\n";
  }
  return notes;
}

// The parent of the fork: waits until the child serves (the notes on stderr, exit 0) or has
// failed (the warnings and its message on stderr, the child reaped, exit 1).
[[noreturn]] void AwaitChild(pid_t child, int readFd, const StartNotes& notes) {
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(readFd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  if (!reply.empty() && reply[0] == 'R') {
    PrintTo(STDERR_FILENO, notes.warnings + notes.served);
    std::_Exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::string message = reply.size() > 1 ? reply.substr(1) : std::string();
  if (message.empty()) {
    message = WIFSIGNALED(status)
                  ? "the server ended during start-up: signal " + std::to_string(WTERMSIG(status))
                  : "the server ended during start-up with status " +
                        std::to_string(WEXITSTATUS(status));
  }
  PrintTo(STDERR_FILENO, notes.warnings + "korvane-server: " + message + "\n");
  std::_Exit(kExitFailure);
}

// The daemon lets go of its caller's terminal and pipes: a pipe or $(...) around the start
// command then ends as soon as the parent exits.
bool DetachStdio() {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return false;
  bool ok = true;
  for (int fd = 0; fd <= 2; ++fd) ok = ::dup2(null, fd) >= 0 && ok;
  if (null > 2) ::close(null);
  return ok;
}

int Serve(const Options& options, const std::string& appDir, const std::string& configPath,
          StartReport& report) {
  std::unique_ptr<korvane::LogWriter> logWriter;
  if (options.foreground) {
    logWriter = std::make_unique<korvane::LogWriter>(&korvane::WriteStderrLine);
  } else {
    korvane::OpenSyslog();
    logWriter = std::make_unique<korvane::LogWriter>(&korvane::WriteSyslogLine);
  }
  korvane::SetLogSink(logWriter->Sink());
  auto endLog = [&] {
    korvane::SetLogSink(nullptr);
    logWriter.reset();  // writes what is still queued
  };

  std::unique_ptr<korvane::PidFile> pidFile;
  std::unique_ptr<korvane::TKorvaneSocket> chatServer;
  std::string address;
  std::string stored;
  try {
    // A file the operator named must be there: its absence would silently mean the defaults (every
    // interface, no bans).
    if (options.config && ::access(configPath.c_str(), F_OK) != 0) {
      const int error = errno;
      if (error == ENOENT || error == ENOTDIR) {
        throw std::runtime_error("cannot read " + configPath + ": " + std::strerror(error));
      }
    }
    if (options.pidFile) pidFile = std::make_unique<korvane::PidFile>(Absolute(*options.pidFile));
    chatServer = std::make_unique<korvane::TKorvaneSocket>(appDir, configPath);
    const korvane::ServerContext& ctx = chatServer->context();
    address = ctx.settings.ListeningInterface();
    stored = ctx.storedFile.empty() ? "stored messages in memory only"
                                    : "stored messages " + ctx.storedFile + " (" +
                                          std::to_string(ctx.storedLoaded) + " loaded)";
    if (pidFile) pidFile->Write(::getpid());
    if (!options.foreground && !DetachStdio()) {
      throw std::runtime_error(std::string("cannot open /dev/null: ") + std::strerror(errno));
    }
  } catch (const std::exception& e) {
    korvane::Log(korvane::LogLevel::kError, std::string("cannot start: ") + e.what());
    chatServer.reset();
    pidFile.reset();
    endLog();
    report.Failed(e.what());
    return kExitFailure;
  }
  korvane::Log(korvane::LogLevel::kInfo,
               std::string("korvane-server ") + KORVANE_VERSION +
                   " (commit " KORVANE_COMMIT ") started: listening on " + address + ":" +
                   std::to_string(chatServer->BoundPort()) + ", configuration " + configPath +
                   ", " + stored + ", pid " + std::to_string(::getpid()));
  report.Ready();
  korvane::NotifyServiceManager("READY=1\nMAINPID=" + std::to_string(::getpid()));

  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGHUP);
  if (options.foreground) sigaddset(&wanted, SIGINT);  // Ctrl-C at the terminal
  int stopSignal = SIGTERM;
  while (!StopFlag) {
    int sig = 0;
    if (sigwait(&wanted, &sig) != 0) continue;
    if (sig == SIGHUP) HangUpFlag = 0;  // a hang-up has no other effect
    if (sig == SIGTERM || sig == SIGINT) {
      StopFlag = 1;
      stopSignal = sig;
    }
  }
  korvane::NotifyServiceManager("STOPPING=1");
  korvane::Log(korvane::LogLevel::kInfo,
               std::string("stopping on ") + (stopSignal == SIGINT ? "SIGINT" : "SIGTERM"));
  chatServer.reset();
  pidFile.reset();
  const uint64_t dropped = korvane::LogLinesDropped();
  korvane::Log(korvane::LogLevel::kInfo,
               "stopped" + (dropped > 0 ? " (" + std::to_string(dropped) +
                                              " log lines were dropped by the rate limit)"
                                        : std::string()));
  endLog();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  if (options.help) {
    PrintTo(STDOUT_FILENO, std::string(kUsage) + "\n" + std::string(kHelp));
    return 0;
  }
  if (options.version) {
    PrintTo(STDOUT_FILENO,
            std::string("korvane-server ") + KORVANE_VERSION + ", commit " KORVANE_COMMIT "\n");
    return 0;
  }

  // Worked out before anything else, from the start path (or the --config file), while the
  // working directory is still the caller's.
  std::string appDir;
  std::string configPath;
  if (options.config) {
    configPath = Absolute(*options.config);
    appDir = korvane::AppDirFromArgv0(configPath);
  } else {
    appDir = korvane::AppDirFromArgv0(argc > 0 && argv[0] ? argv[0] : "");
    configPath = korvane::ConfigPathFor(appDir);
  }

  if (options.checkConfig) {
    korvane::ConfigCheck check = korvane::CheckConfigFile(configPath, options.config.has_value());
    korvane::AddStartChecks(check, configPath,
                            options.pidFile ? std::optional(Absolute(*options.pidFile)) : std::nullopt);
    PrintTo(STDOUT_FILENO, korvane::FormatCheck(configPath, check));
    return check.HasError() ? kExitFailure : 0;
  }

  // The word filter folds letter case with the host's character mapping, as operators expect of
  // words outside ASCII in a single-byte locale.
  std::setlocale(LC_CTYPE, "");

  // Before any thread starts: by default each freed block of the user list (a few hundred KiB)
  // raises the thresholds, and every loop's heap then keeps that much free memory for good.
  korvane::FixHeapThresholds();

  // Every thread inherits this mask, so no worker or loop ever takes a signal. SIGTERM and SIGHUP
  // are blocked too: the main thread takes them with sigwait, so a signal sent to the process is
  // never caught by another thread instead (one aimed at a single other thread stays pending).
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int sig = 1; sig <= 32; ++sig) sigaddset(&blocked, sig);
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  struct sigaction action {};
  action.sa_handler = SignalHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);

  if (options.foreground) {
    ForegroundReport report;
    return Serve(options, appDir, configPath, report);
  }

  const StartNotes notes = NotesFor(configPath, options.config.has_value());
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    PrintTo(STDERR_FILENO,
            std::string("korvane-server: cannot create a pipe: ") + std::strerror(errno) + "\n");
    return kExitFailure;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    PrintTo(STDERR_FILENO, std::string("korvane-server: cannot fork: ") + std::strerror(errno) + "\n");
    return kExitFailure;
  }
  if (pid > 0) {
    ::close(ready[1]);
    AwaitChild(pid, ready[0], notes);
  }
  ::close(ready[0]);
  ::setsid();  // a session of its own: the caller's terminal and process group no longer reach it
  PipeReport report(ready[1]);
  return Serve(options, appDir, configPath, report);
}
