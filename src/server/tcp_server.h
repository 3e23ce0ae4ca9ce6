// The TCP layer: one acceptor thread and a few epoll loops. Each loop owns its connections and
// runs their handlers in order (connect, then one call per line, then disconnect), never two at
// once for one connection, so no connection costs a thread.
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

#include "server/connection.h"

namespace korvane {

class ConnectionHandlers {
 public:
  virtual ~ConnectionHandlers() = default;
  virtual void OnConnect(Connection& conn) = 0;
  virtual void OnLine(Connection& conn, std::string_view line) = 0;
  virtual void OnDisconnect(Connection& conn) = 0;
};

constexpr int kLinesPerWake = 32;  // lines handled per connection before the loop moves on
constexpr std::chrono::milliseconds kDrainLimit{2000};  // queued output kept after a close
constexpr std::chrono::milliseconds kTrimInterval{1000};  // at most this often per loop

class EventLoop {
 public:
  explicit EventLoop(ConnectionHandlers& handlers);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  void Start();
  // Ends the loop thread; connections still held are closed without their handlers.
  void Join();
  // From any thread: hand a connected socket to this loop.
  void Adopt(int fd, std::string peerAddress);
  // From any thread: ask every connection to end (their disconnect handlers run on the loop).
  void DisconnectAll();
  std::size_t ConnectionCount() const { return count_.load(std::memory_order_acquire); }

  // From any thread: send what batches gathered for these connections of this loop. Takes the
  // entries (they are left empty).
  void PostFlush(std::span<std::shared_ptr<Connection>> conns);
  // From any thread (under the connection's output mutex).
  void SetInterest(int fd, uint32_t events);
  void Wake();

 private:
  void Run();
  void TakeAdopted();
  void RunPostedFlushes();
  void Handle(const std::shared_ptr<Connection>& conn, uint32_t events);  // never throws
  void HandleEvent(const std::shared_ptr<Connection>& conn, uint32_t events);
  void ReadFrom(Connection& conn);
  // Handles up to kLinesPerWake buffered lines; true if more are waiting.
  bool HandleLines(Connection& conn);
  void Finish(const std::shared_ptr<Connection>& conn);  // disconnect handler, then drain/close
  void Release(const std::shared_ptr<Connection>& conn);
  void Sweep();

  ConnectionHandlers& handlers_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> disconnectAll_{false};
  std::atomic<std::size_t> count_{0};

  std::mutex adoptMutex_;
  std::vector<std::pair<int, std::string>> adopted_;

  std::mutex flushMutex_;
  std::vector<std::shared_ptr<Connection>> flushes_;  // handed over by other loops' batches
  std::vector<std::shared_ptr<Connection>> flushing_;  // loop only, reused
  std::atomic<bool> hasFlushes_{false};

  // loop only
  std::unordered_map<int, std::shared_ptr<Connection>> conns_;
  std::chrono::steady_clock::time_point lastTrim_{};
  std::deque<std::weak_ptr<Connection>> ready_;
};

class TcpServer {
 public:
  TcpServer(ConnectionHandlers& handlers, int loopCount);
  ~TcpServer();

  // Binds (address re-use, backlog 15) and starts accepting; throws std::runtime_error on failure.
  void Activate(const std::string& address, int port);
  // Stops accepting, asks every connection to end, waits (checking every 250 ms, at most 5000 ms)
  // until their disconnect handlers have run, then ends the loops. False on the time-out.
  bool Deactivate();
  std::size_t ConnectionCount() const;
  int BoundPort() const { return boundPort_; }

 private:
  void AcceptLoop();

  ConnectionHandlers& handlers_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int boundPort_ = 0;
  std::thread acceptor_;
  std::size_t next_ = 0;
  bool active_ = false;
};

}  // namespace korvane
