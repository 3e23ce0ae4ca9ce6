// The programs under test: the real server, started as an operator would by the test kit's
// launcher (tests/support/daemon.h), and the floor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/process_stats.h"

namespace bench {

// "0-3", "4", "0,2,5-6" -> cpu numbers.
std::vector<int> ParseCpuList(const std::string& text);

// The process figures are the test kit's (tests/support/process_stats.h).
using korvane::testing::AnonRssKiB;
using korvane::testing::CpuNs;
using korvane::testing::RssKiB;
// Run time in ns of each thread of a process (schedstat), by thread id.
std::map<long, int64_t> ThreadCpuNs(pid_t pid);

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
  pid_t pid() const { return server_ ? server_->pid() : pid_; }
  // The server's korvaneServer.conf ("" for the floor).
  std::string configPath() const { return server_ ? server_->ConfigPath() : std::string(); }
  int exitStatus() const { return exitStatus_; }

 private:
  bool StartServer(const std::string& config);
  bool StartFloor(const std::vector<std::string>& args);
  bool WaitListening();

  Kind kind_;
  std::string binary_;
  std::vector<int> cpus_;
  std::unique_ptr<korvane::testing::Daemon> server_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exitStatus_ = -1;
};

// Makes this process a child subreaper (the forked daemon is re-parented to it) and raises the
// descriptor limit to its hard maximum (inherited by what it starts).
void PrepareProcess();

}  // namespace bench
