// The TCP layer: one acceptor thread that deals accepted sockets out to a few event loops.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/event_loop.h"
#include "net/loop_group.h"

namespace korvane {

class TcpServer {
 public:
  // With a policy the limits it gives are applied (see net/limits.h); without, none are.
  TcpServer(ConnectionHandlers& handlers, int loopCount, LimitsPolicy* policy = nullptr,
            LoopGroupTuning tuning = {});
  ~TcpServer();

  // Binds (address re-use, backlog 15) and starts accepting; throws std::runtime_error on failure.
  void Activate(const std::string& address, int port);
  // Stops accepting, asks every connection to end, waits (checking every 250 ms, at most 5000 ms)
  // until their disconnect handlers have run, then ends the loops. False on the time-out.
  bool Deactivate();
  std::size_t ConnectionCount() const;
  int BoundPort() const { return boundPort_; }
  // How often each limit has fired, and the queued output the budget counts.
  NetLimiter& limiter() { return limiter_; }
  LoopGroup& loops() { return loops_; }

 private:
  void AcceptLoop();

  NetLimiter limiter_;  // outlives the loops, whose connections hold places in it
  LoopGroup loops_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int boundPort_ = 0;
  std::thread acceptor_;
  std::size_t next_ = 0;
  bool active_ = false;
};

}  // namespace korvane
