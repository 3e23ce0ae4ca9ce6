// Starts the real server the way an operator does: the binary symlinked into a private directory
// beside its korvaneServer.conf, on a free loopback port. The one launcher of the tests, the load
// tool and the soak. The test process becomes a child
// subreaper, so the forked daemon stays its child and is stopped by its PID. The daemon sends its
// own stdio to /dev/null, so what a sanitizer reports in it is written beside the directory
// (through log_path) and printed with the test's output at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/sockets.h"  // FreePort, ReadSmallFile
#include "support/temp_dir.h"

namespace korvane::testing {

// Server processes (korvane-server) whose parent is this process.
std::vector<pid_t> ServerChildren();

class Daemon {
 public:
  // The server of this build; or the binary at the path given (the load tool's and the soak's
  // --server).
  Daemon();
  explicit Daemon(std::string binary);
  ~Daemon();  // SIGTERM, then SIGKILL if it does not end

  // Writes the configuration (a "Port=" line for the chosen port is added to [General] unless the
  // text already sets one; pass withConfig=false for no file at all), starts the server with the
  // given extra arguments and waits until it accepts connections. Returns the launcher's exit
  // status (0 expected); the launcher's own output is LauncherOutput().
  int Start(std::string_view generalAndSections = "", bool withConfig = true,
            const std::vector<std::string>& args = {});
  // The same with --foreground: this process's child is the server itself, its stderr (the log)
  // goes to LogPath(). Returns once it accepts connections, or has ended.
  void StartForeground(std::string_view generalAndSections = "",
                       const std::vector<std::string>& args = {});
  // Writes the configuration as Start does, without starting anything.
  void WriteConfig(std::string_view generalAndSections);
  // The server this build made (what Daemon() starts).
  static std::string DefaultBinary();
  // The binary, linked into the private directory (the path it is started under).
  std::string Binary() const { return dir_.path() + "/korvane-server"; }

  // Starts the server again in the same directory (after Kill or Stop), with the configuration
  // as it is there now. Returns the launcher's exit status.
  int Restart();
  // SIGKILL, and waits until it is gone: a crash, with no clean-up of any kind.
  void Kill();

  // Sends SIGTERM and waits; the exit status, or -1 on time-out.
  int Stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
  bool Alive() const;
  // The daemon's own exit, once it has ended by itself (-1 while still running).
  int WaitExit(std::chrono::milliseconds timeout);

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const TempDir& dir() const { return dir_; }
  std::string ConfigPath() const { return dir_.path() + "/korvaneServer.conf"; }
  std::string ReportPath() const { return dir_.path() + "/ServerReport.txt"; }
  // Where the launcher's (or, with --foreground, the server's) standard output and error go:
  // beside the directory, kept out of it.
  std::string LogPath() const;
  std::string LauncherOutput() const { return ReadSmallFile(LogPath()); }
  // Resident memory of the daemon in KiB (from /proc).
  long RssKiB() const;

  // Overrides the port (for a port that is taken on purpose, or a fresh one for another try).
  void SetPort(int port) { port_ = port; }
  // The CPUs the server may run on (what `taskset -c` does), for the next start; none: all.
  void SetCpus(std::vector<int> cpus) { cpus_ = std::move(cpus); }
  // Leaves the private directory in place at the end, for a look at what the server wrote.
  void KeepDirectory() { dir_.Keep(); }

 private:
  void WaitListening(std::chrono::steady_clock::time_point deadline);
  // After an end by a signal other than SIGKILL or SIGTERM: the signal, and the stacks of the
  // core it left, if any.
  std::string CrashReport() const;

  std::string binary_;
  std::vector<int> cpus_;
  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool linked_ = false;
  int exitStatus_ = -1;
  bool crashed_ = false;
};

}  // namespace korvane::testing
