// Loop handlers that keep every connection they are given, for tests that write to the
// connections of a real event loop; OnLine is for a subclass to fill in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "net/connection.h"
#include "net/event_loop.h"
#include "support/sockets.h"

namespace korvane::testing {

class CollectingHandlers : public ConnectionHandlers {
 public:
  void OnConnect(Connection& conn, const LineSink&) override {
    std::lock_guard lock(mutex_);
    conns_.push_back(conn.shared_from_this());
    changed_.notify_all();
  }
  void OnLine(Connection&, std::string_view, const LineSink&) override {}
  void OnDisconnect(Connection&, const LineSink&) override {}
  // The connections so far, once there are `count` of them (or after 10 s).
  std::vector<std::shared_ptr<Connection>> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return conns_.size() >= count; });
    return conns_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    conns_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Connection>> conns_;
};

// A started loop holding `count` connections over socket pairs (the test's ends in `peers`),
// with handlers of the given kind (a CollectingHandlers). Ended in order: connections, handlers'
// list (Handlers::Clear), loop, peers.
template <typename Handlers>
struct RunningLoop {
  Handlers handlers;
  EventLoop loop{handlers};
  std::vector<std::shared_ptr<Connection>> conns;
  std::vector<int> peers;
  explicit RunningLoop(int count, int bufferBytes = 0) {
    loop.Start();
    for (int i = 0; i < count; ++i) {
      const SocketPair fds = MakeSocketPair(bufferBytes);
      loop.Adopt(fds.first, "127.0.0.1");
      peers.push_back(fds.second);
    }
    conns = handlers.WaitFor(static_cast<std::size_t>(count));
  }
  ~RunningLoop() {
    conns.clear();
    handlers.Clear();
    loop.Join();
    for (int fd : peers) {
      if (fd >= 0) ::close(fd);
    }
  }
  RunningLoop(const RunningLoop&) = delete;
  RunningLoop& operator=(const RunningLoop&) = delete;
};

}  // namespace korvane::testing
