// The programs under test: the real server, started as an operator would (its binary symlinked
// into a private directory beside its korvaneServer.conf, on a free loopback port; it forks, and
// this process, a child subreaper, finds the daemon and stops it by its PID), and the floor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// "0-3", "4", "0,2,5-6" -> cpu numbers.
std::vector<int> ParseCpuList(const std::string& text);

// Resident memory of a process in KiB, -1 when unknown: all of it, or only its anonymous part
// (the heap, the slabs, the stacks: without the pages of its code and libraries that running more
// of it brings in, which every process running them shares).
long RssKiB(pid_t pid);
long AnonRssKiB(pid_t pid);
// CPU time a process has used so far (all its threads, user + system), in ns; -1 when unknown.
int64_t CpuNs(pid_t pid);

class Target {
 public:
  enum class Kind { kServer, kFloor };

  Target(Kind kind, std::string binary, std::vector<int> cpus)
      : kind_(kind), binary_(std::move(binary)), cpus_(std::move(cpus)) {}
  ~Target();
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;

  // Starts on a free loopback port and waits until it accepts. The server gets `config` as its
  // korvaneServer.conf ([General] with the Port line is added); the floor gets `floorArgs`.
  // False when it did not come up.
  bool Start(const std::string& config = "", const std::vector<std::string>& floorArgs = {});
  // SIGTERM and wait; returns the exit status (128+signal when killed), -1 when it had to be
  // killed after the time-out.
  int Stop();
  // False once the process has ended on its own (a crash, for a server).
  bool Alive();

  Kind kind() const { return kind_; }
  const char* name() const { return kind_ == Kind::kServer ? "server" : "floor"; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dir() const { return dir_; }
  int exitStatus() const { return exitStatus_; }

 private:
  bool StartServer(const std::string& config);
  bool StartFloor(const std::vector<std::string>& args);
  bool WaitListening();

  Kind kind_;
  std::string binary_;
  std::vector<int> cpus_;
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exitStatus_ = -1;
};

// Makes this process a child subreaper (the forked daemon is re-parented to it) and raises the
// descriptor limit to its hard maximum (inherited by what it starts).
void PrepareProcess();

}  // namespace bench
