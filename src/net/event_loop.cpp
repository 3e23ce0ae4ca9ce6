#include "net/event_loop.h"

#include "common/log.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <stdexcept>

namespace korvane {

namespace {

constexpr int kReadChunk = 16384;

std::runtime_error SysError(const char* what) {
  return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

EventLoop::EventLoop(ConnectionHandlers& handlers) : handlers_(handlers) {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epollFd_ < 0 || wakeFd_ < 0) throw SysError("event loop");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wakeFd_;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
}

EventLoop::~EventLoop() {
  Join();
  if (epollFd_ >= 0) ::close(epollFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  std::lock_guard lock(adoptMutex_);
  for (auto& [fd, peer] : adopted_) ::close(fd);
}

void EventLoop::Start() { thread_ = std::thread([this] { Run(); }); }

void EventLoop::Join() {
  if (!thread_.joinable()) return;
  stop_.store(true, std::memory_order_release);
  Wake();
  thread_.join();
}

void EventLoop::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void EventLoop::Adopt(int fd, std::string peerAddress) {
  {
    std::lock_guard lock(adoptMutex_);
    adopted_.emplace_back(fd, std::move(peerAddress));
  }
  count_.fetch_add(1, std::memory_order_acq_rel);
  Wake();
}

void EventLoop::PostFlush(std::span<std::shared_ptr<Connection>> conns) {
  bool wake;
  {
    std::lock_guard lock(flushMutex_);
    wake = flushes_.empty();  // otherwise a wake is already on its way
    flushes_.insert(flushes_.end(), std::make_move_iterator(conns.begin()),
                    std::make_move_iterator(conns.end()));
    hasFlushes_.store(true, std::memory_order_release);
  }
  if (wake) Wake();
}

void EventLoop::RunPostedFlushes() {
  if (!hasFlushes_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lock(flushMutex_);
    flushing_.swap(flushes_);
    hasFlushes_.store(false, std::memory_order_relaxed);
  }
  for (auto& conn : flushing_) conn->FlushGathered();
  flushing_.clear();
}

void EventLoop::DisconnectAll() {
  disconnectAll_.store(true, std::memory_order_release);
  Wake();
}

void EventLoop::SetInterest(int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev);
}

void EventLoop::TakeAdopted() {
  std::vector<std::pair<int, std::string>> batch;
  {
    std::lock_guard lock(adoptMutex_);
    batch.swap(adopted_);
  }
  for (auto& [fd, peer] : batch) {
    std::shared_ptr<Connection> conn;
    try {
      conn = std::make_shared<Connection>(fd, std::move(peer));
    } catch (const std::exception& e) {
      ::close(fd);  // out of memory: this connection is closed, the others go on
      count_.fetch_sub(1, std::memory_order_acq_rel);
      LogCaughtError("a new connection from " + peer + " was closed", e.what());
      continue;
    }
    conn->AttachLoop(this);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      count_.fetch_sub(1, std::memory_order_acq_rel);
      LogCaughtError("a new connection from " + conn->PeerAddress() + " was closed",
                     std::strerror(errno));
      continue;  // the Connection closes the descriptor
    }
    try {
      conns_.emplace(fd, conn);
    } catch (const std::exception& e) {
      ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
      count_.fetch_sub(1, std::memory_order_acq_rel);
      LogCaughtError("a new connection from " + conn->PeerAddress() + " was closed", e.what());
      continue;  // the Connection closes the descriptor
    }
    if (disconnectAll_.load(std::memory_order_acquire)) conn->RequestStop();
    try {
      handlers_.OnConnect(*conn, sink_);
    } catch (const std::exception& e) {
      conn->Disconnect();
      LogCaughtError("the connect handling of " + conn->PeerAddress() + " failed", e.what());
    } catch (...) {
      conn->Disconnect();
      LogCaughtError("the connect handling of " + conn->PeerAddress() + " failed", "unknown error");
    }
    if (disconnectAll_.load(std::memory_order_acquire)) conn->Disconnect();
  }
}

void EventLoop::Run() {
  constexpr int kMaxEvents = 256;
  epoll_event events[kMaxEvents];
  auto lastSweep = std::chrono::steady_clock::now();
  bool disconnectAllDone = false;
  while (!stop_.load(std::memory_order_acquire)) {
    const int timeoutMs = ready_.empty() ? 250 : 0;
    const int n = ::epoll_wait(epollFd_, events, kMaxEvents, timeoutMs);
    if (n < 0 && errno != EINTR) break;
    RunPostedFlushes();
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wakeFd_) {
        uint64_t value;
        [[maybe_unused]] ssize_t r = ::read(wakeFd_, &value, sizeof value);
        continue;
      }
      auto it = conns_.find(fd);
      if (it == conns_.end()) continue;
      auto conn = it->second;  // keep alive while handled
      Handle(conn, events[i].events);
    }
    TakeAdopted();
    if (!disconnectAllDone && disconnectAll_.load(std::memory_order_acquire)) {
      disconnectAllDone = true;
      for (auto& [fd, conn] : conns_) {
        conn->RequestStop();
        conn->Disconnect();
      }
    }
    // Connections with lines still buffered get their next share.
    for (std::size_t k = ready_.size(); k > 0; --k) {
      auto conn = ready_.front().lock();
      ready_.pop_front();
      if (!conn) continue;
      conn->inReadyList = false;
      if (conns_.find(conn->fd()) == conns_.end()) continue;
      Handle(conn, 0);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastSweep >= std::chrono::milliseconds(250)) {
      lastSweep = now;
      Sweep();
    }
    batch_.Flush();  // what this pass wrote goes out now, one write per connection
  }
  // Whatever is left when the loop ends is closed without its handlers.
  for (auto& [fd, conn] : conns_) conn->CloseSocket();
  conns_.clear();
  count_.store(0, std::memory_order_release);
}

void EventLoop::Sweep() {
  const auto now = std::chrono::steady_clock::now();
#ifdef __GLIBC__
  // Freed output buffers stay inside the allocator's arenas, scattered between long-lived records,
  // so a server that has sent big user lists would keep that memory resident: return the free
  // pages now and then, when big buffers have been freed.
  if (now - lastTrim_ >= kTrimInterval && TakeFreedBuffersToTrim()) {
    lastTrim_ = now;
    ::malloc_trim(0);
  }
#endif
  std::vector<std::shared_ptr<Connection>> due;
  for (auto& [fd, conn] : conns_) {
    conn->CheckSoftCap(now);
    conn->ReleaseIdleBuffer();
    conn->reader.ReleaseIfEmpty();
    if (!conn->Connected() && !conn->disconnectHandled) due.push_back(conn);
    else if (conn->disconnectHandled && now >= conn->drainDeadline) due.push_back(conn);
  }
  for (auto& conn : due) Handle(conn, 0);
}

void EventLoop::Handle(const std::shared_ptr<Connection>& conn, uint32_t events) {
  try {
    HandleEvent(conn, events);
  } catch (const std::exception& e) {
    // Out of memory reading or queueing for this connection: it ends (its disconnect handling
    // runs at the next sweep) and the loop goes on with the others.
    conn->Abort();
    LogCaughtError("the connection from " + conn->PeerAddress() + " was closed", e.what());
  }
}

void EventLoop::HandleEvent(const std::shared_ptr<Connection>& conn, uint32_t events) {
  if (conn->disconnectHandled) {
    // Only queued output is left to send.
    if (!conn->Flush() || conn->PendingBytes() == 0 ||
        std::chrono::steady_clock::now() >= conn->drainDeadline || (events & (EPOLLHUP | EPOLLERR))) {
      Release(conn);
    }
    return;
  }
  if (events & EPOLLOUT) conn->Flush();
  if (conn->Connected() && !conn->peerClosed && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) &&
      !conn->inReadyList) {
    ReadFrom(*conn);
  }
  bool more = false;
  if (conn->Connected()) more = HandleLines(*conn);
  if (!conn->Connected() || (conn->peerClosed && !more)) {
    Finish(conn);
    return;
  }
  if (more && !conn->inReadyList) {
    conn->inReadyList = true;
    ready_.push_back(conn);
  }
}

void EventLoop::ReadFrom(Connection& conn) {
  char buffer[kReadChunk];
  const ssize_t n = ::recv(conn.fd(), buffer, sizeof buffer, 0);
  if (n > 0) {
    conn.reader.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    conn.peerClosed = true;
  }
}

bool EventLoop::HandleLines(Connection& conn) {
  for (int handled = 0; handled < kLinesPerWake; ++handled) {
    if (!conn.Connected()) return false;
    if (conn.InputPaused()) return false;  // resumes when its output drains
    std::string_view line;
    switch (conn.reader.Next(line)) {
      case LineReader::Result::kNeedMore:
        return false;
      case LineReader::Result::kTooLong:
        Log(LogLevel::kInfo, "closed the connection from " + conn.PeerAddress() +
                                 ": a line longer than " + std::to_string(kMaxLineBytes) +
                                 " bytes");
        conn.Disconnect();
        return false;
      case LineReader::Result::kLine:
        try {
          handlers_.OnLine(conn, line, sink_);
        } catch (...) {
          conn.Disconnect();
        }
        break;
    }
  }
  return conn.Connected();
}

void EventLoop::Finish(const std::shared_ptr<Connection>& conn) {
  conn->Disconnect();
  try {
    handlers_.OnDisconnect(*conn, sink_);
  } catch (const std::exception& e) {
    LogCaughtError("the disconnect handling of " + conn->PeerAddress() + " failed", e.what());
  } catch (...) {
    LogCaughtError("the disconnect handling of " + conn->PeerAddress() + " failed", "unknown error");
  }
  conn->disconnectHandled = true;
  conn->drainDeadline = std::chrono::steady_clock::now() + kDrainLimit;
  count_.fetch_sub(1, std::memory_order_acq_rel);
  if (conn->PendingBytes() == 0) {
    Release(conn);
  } else {
    conn->StopReading();
  }
}

void EventLoop::Release(const std::shared_ptr<Connection>& conn) {
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, conn->fd(), nullptr);
  const int fd = conn->fd();
  conn->CloseSocket();
  conns_.erase(fd);
}

}  // namespace korvane
