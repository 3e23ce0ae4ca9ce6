/*
 * Runs line-based client connections on epoll loops, one thread per Loop. A pass of Loop::Run
 * handles socket events first, then posted tasks, then the tick, and only then writes what those
 * steps sent, so many small sends to one connection share a write. Incoming bytes go through
 * ReadReady, which cuts them into lines and hands each to the connection's handler. Other threads
 * reach a loop through Post and Call, which share a mutex-guarded task list and an eventfd that
 * wakes the loop. Closed connections stay in the loop's list until CloseAll or the destructor, so
 * pointers held by a running pass remain valid.
 */
#include "load/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <stdexcept>

namespace bench {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A negative cpu means no pinning and counts as success.
bool PinThread(int cpu) {
  if (cpu < 0) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// ---------------------------------------------------------------- Conn

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

// Has three paths: gathered during a loop pass, sent directly when nothing is queued, or appended
// behind bytes already waiting. The last never tries the socket first, which keeps the bytes in
// order. Sends on a closed connection are discarded.
void Conn::Send(std::string_view bytes) {
  if (closed_) return;
  if (loop_ != nullptr && loop_->inPass_ && !wantOut_) {
    // Gathered for one write at the end of the loop's pass, as a busy client would.
    out_.append(bytes.data(), bytes.size());
    if (!dirty_) {
      dirty_ = true;
      loop_->dirty_.push_back(this);
    }
    return;
  }
  std::size_t sent = 0;
  if (outStart_ == out_.size()) {
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // EAGAIN (queued below) or an error (seen as the end of the stream later)
      }
    }
    if (sent == bytes.size()) return;
    out_.clear();
    outStart_ = 0;
  }
  out_.append(bytes.data() + sent, bytes.size() - sent);
  // From here EPOLLOUT drives the rest through WriteReady, which turns the flag off once
  // everything is out.
  if (!wantOut_) {
    wantOut_ = true;
    UpdateInterest();
  }
}

void Conn::SendLine(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text).append("\r\n");
  Send(line);
}

void Conn::SetHandler(LineHandler handler) {
  // Assigning onLine_ now would destroy the function that is still running, so Dispatch swaps it
  // in after the return. If a handler calls this twice, the last one wins.
  if (dispatching_) {
    nextOnLine_ = std::move(handler);
    handlerPending_ = true;
  } else {
    onLine_ = std::move(handler);
  }
}

// Without a handler the line is dropped, though ReadReady has already counted it.
void Conn::Dispatch(std::string_view line) {
  if (!onLine_) return;
  dispatching_ = true;
  onLine_(*this, line);
  dispatching_ = false;
  if (handlerPending_) {
    handlerPending_ = false;
    onLine_ = std::move(nextOnLine_);
    nextOnLine_ = nullptr;
  }
}

// Safe to call twice. It does not call onClose, which is kept for streams ended by the other side
// or by a read error, and it leaves the object alive because ReadReady may still be running on it.
void Conn::Close() {
  if (closed_) return;
  closed_ = true;
  if (loop_ != nullptr) ::epoll_ctl(loop_->epollFd_, EPOLL_CTL_DEL, fd_, nullptr);
  ::close(fd_);
  fd_ = -1;
}

void Conn::UpdateInterest() {
  if (loop_ == nullptr || closed_) return;
  loop_->Modify(*this, EPOLLIN | (wantOut_ ? EPOLLOUT : 0u));
}

// Writes what the pass gathered and asks for EPOLLOUT only if the socket could not take it all.
void Conn::FlushGathered() {
  dirty_ = false;
  if (closed_ || wantOut_) return;
  WriteReady();
  if (outStart_ < out_.size()) {
    wantOut_ = true;
    UpdateInterest();
  }
}

void Conn::WriteReady() {
  while (outStart_ < out_.size()) {
    const ssize_t n = ::send(fd_, out_.data() + outStart_, out_.size() - outStart_, MSG_NOSIGNAL);
    if (n > 0) {
      outStart_ += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (outStart_ == out_.size()) {
    out_.clear();
    outStart_ = 0;
    wantOut_ = false;
    UpdateInterest();
  }
}

void Conn::ReadReady() {
  char buffer[65536];
  // At most four reads of 64 KiB, so one busy connection cannot hold up the others for long.
  // Level-triggered epoll reports what is left on the next pass.
  for (int rounds = 0; rounds < 4 && !closed_; ++rounds) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Close();
      if (onClose) onClose(*this);
      return;
    }
    // Taken before the lines are dispatched, so handlers see the arrival time without their own
    // delay. Lines from one read share it.
    lastInNs = NowNs();
    bytesIn += static_cast<uint64_t>(n);
    // Lines wholly inside this read are handled in place; only a partial tail is kept.
    std::string_view data(buffer, static_cast<std::size_t>(n));
    if (inStart_ < in_.size()) {
      in_.append(data);
      data = std::string_view(in_).substr(inStart_);
    }
    std::size_t pos = 0;
    for (;;) {
      const std::size_t cr = data.find("\r\n", pos);
      if (cr == std::string_view::npos) break;
      ++linesIn;
      Dispatch(data.substr(pos, cr - pos));
      pos = cr + 2;
      // The handler may have closed the connection; the remaining lines are then discarded.
      if (closed_) return;
    }
    // Copied first because data may be a view into in_.
    std::string rest(data.substr(pos));
    in_ = std::move(rest);
    inStart_ = 0;
    // A read that did not fill the buffer has most likely emptied the socket, which saves a recv
    // that would only return EAGAIN.
    if (static_cast<std::size_t>(n) < sizeof buffer) return;
  }
}

// ---------------------------------------------------------------- Loop

Loop::Loop(int cpu) : cpu_(cpu) {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epollFd_ < 0 || wakeFd_ < 0) throw std::runtime_error("epoll");
  epoll_event ev{};
  ev.events = EPOLLIN;
  // The null pointer marks the wake-up descriptor; Run takes any other value for a Conn.
  ev.data.ptr = nullptr;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
}

Loop::~Loop() {
  // The thread has to be joined before the connections it uses are destroyed.
  Stop();
  conns_.clear();
  ::close(epollFd_);
  ::close(wakeFd_);
}

void Loop::Start() {
  thread_ = std::thread([this] {
    PinThread(cpu_);
    Run();
  });
}

void Loop::Stop() {
  if (!thread_.joinable()) return;
  stop_.store(true);
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
}

void Loop::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(postMutex_);
    posted_.push_back(std::move(fn));
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

// Needs a running loop and another thread: called on the loop thread it would wait for itself. The
// references captured below stay valid because this frame does not return before fn has finished.
void Loop::Call(const std::function<void()>& fn) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Post([&] {
    fn();
    // Signalling under the lock keeps the waiter from returning and destroying cv while notify_one
    // still uses it.
    std::lock_guard lock(m);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
}

// The handler should be set before this call, since the read at the end may already deliver lines.
void Loop::Add(std::unique_ptr<Conn> conn) {
  conn->loop_ = this;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = conn.get();
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, conn->fd(), &ev);
  Conn* raw = conn.get();
  conns_.push_back(std::move(conn));
  raw->ReadReady();  // bytes may already be waiting
}

// Must not run inside a line handler, as it destroys the Conn that is still reading. A posted task
// may call it: the pass is then done with its events, and clearing dirty_ keeps the final flush
// off freed connections.
void Loop::CloseAll() {
  for (auto& conn : conns_) conn->Close();
  dirty_.clear();
  conns_.clear();
}

void Loop::Modify(Conn& conn, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &conn;
  ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, conn.fd(), &ev);
}

void Loop::Run() {
  constexpr int kMaxEvents = 512;
  epoll_event events[kMaxEvents];
  int64_t nextTick = 0;
  while (!stop_.load(std::memory_order_relaxed)) {
    int timeoutMs = 100;
    if (onTick && tickNs > 0) {
      const int64_t now = NowNs();
      if (nextTick == 0) nextTick = now;
      // Rounds down, so the wait ends early rather than late: 2,500,000 ns gives 2 ms, and under 1
      // ms the loop polls without sleeping.
      timeoutMs = nextTick > now ? static_cast<int>((nextTick - now) / 1'000'000) : 0;
    }
    const int n = ::epoll_wait(epollFd_, events, kMaxEvents, timeoutMs);
    inPass_ = true;
    for (int i = 0; i < n; ++i) {
      auto* conn = static_cast<Conn*>(events[i].data.ptr);
      if (conn == nullptr) {
        uint64_t value;
        [[maybe_unused]] ssize_t r = ::read(wakeFd_, &value, sizeof value);
        continue;
      }
      // A handler run for an earlier event of this pass may have closed it.
      if (conn->closed_) continue;
      if (events[i].events & EPOLLOUT) conn->WriteReady();
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) conn->ReadReady();
    }
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(postMutex_);
      // Swapped out so that tasks run without the lock and may call Post themselves; such a task
      // waits for the next pass.
      tasks.swap(posted_);
    }
    for (auto& task : tasks) task();
    if (onTick && tickNs > 0) {
      const int64_t now = NowNs();
      if (now >= nextTick) {
        onTick(now);
        // Keeps a steady beat but limits catching up. With a 1 ms tick due at 10 ms and handled at
        // 50 ms, the next is set to 49 ms, not 11, so a stall is not followed by 40 ticks at once.
        nextTick = std::max(nextTick + tickNs, now - tickNs);
      }
    } else {
      nextTick = 0;
    }
    inPass_ = false;
    for (std::size_t i = 0; i < dirty_.size(); ++i) dirty_[i]->FlushGathered();
    dirty_.clear();
  }
}

// ---------------------------------------------------------------- sockets

bool SendAllBlocking(int fd, std::string_view bytes, int timeoutMs) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      // The timeout applies to each wait, not to the whole send, so a slow reader can make the
      // total longer.
      if (::poll(&p, 1, timeoutMs) != 1) return false;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace bench
