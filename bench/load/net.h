// Client side of the load generator: a few epoll loops, each driving many line connections.
// Everything a workload does to a connection happens on the loop that owns it; the main thread
// talks to a loop only through Post().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bench {

int64_t NowNs();  // steady clock

class Loop;

// One client connection. Loop thread only, once added to a loop.
class Conn {
 public:
  using LineHandler = std::function<void(Conn&, std::string_view line)>;  // line without CR LF

  Conn(int fd, std::string nick) : fd_(fd), nick_(std::move(nick)) {}
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }
  const std::string& nick() const { return nick_; }
  Loop* loop() const { return loop_; }
  bool open() const { return !closed_; }

  // Sends at once when nothing is queued; the rest waits for the socket to drain.
  void Send(std::string_view bytes);
  void SendLine(std::string_view text);  // text + CR LF
  void Close();

  // Replaces the line handler; safe from inside the current handler (takes effect after it).
  void SetHandler(LineHandler handler);

  std::function<void(Conn&)> onClose;  // the server ended the stream
  uint64_t bytesIn = 0;
  uint64_t linesIn = 0;
  int64_t lastInNs = 0;
  uint32_t tag = 0;  // workload-defined index

 private:
  friend class Loop;
  void ReadReady();
  void WriteReady();
  void UpdateInterest();
  void Dispatch(std::string_view line);
  void FlushGathered();

  LineHandler onLine_;
  LineHandler nextOnLine_;
  bool dispatching_ = false;
  bool handlerPending_ = false;
  int fd_;
  std::string nick_;
  Loop* loop_ = nullptr;
  std::string in_;
  std::size_t inStart_ = 0;
  std::string out_;
  std::size_t outStart_ = 0;
  bool wantOut_ = false;
  bool dirty_ = false;  // has gathered output, in the loop's list
  bool closed_ = false;
};

class Loop {
 public:
  explicit Loop(int cpu);  // cpu < 0: no pinning
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  void Start();
  void Stop();
  // Runs fn on the loop thread (from any thread).
  void Post(std::function<void()> fn);
  // Runs fn on the loop thread and waits for it.
  void Call(const std::function<void()>& fn);
  // Loop thread: takes ownership and starts reading.
  void Add(std::unique_ptr<Conn> conn);
  // Loop thread: closes and forgets every connection.
  void CloseAll();
  const std::vector<std::unique_ptr<Conn>>& conns() const { return conns_; }

  // Called on the loop thread at least every tickNs while set (0: only on events).
  std::function<void(int64_t nowNs)> onTick;
  int64_t tickNs = 0;

 private:
  friend class Conn;
  void Run();
  void Modify(Conn& conn, uint32_t events);

  int cpu_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex postMutex_;
  std::vector<std::function<void()>> posted_;
  std::vector<std::unique_ptr<Conn>> conns_;
  bool inPass_ = false;       // handling one epoll pass: sends are gathered
  std::vector<Conn*> dirty_;  // connections with gathered output
};

// Sends all bytes on a fresh socket before it is handed to a loop. False on failure.
bool SendAllBlocking(int fd, std::string_view bytes, int timeoutMs = 5000);

// Pins the calling thread; false when the cpu is not available.
bool PinThread(int cpu);

}  // namespace bench
