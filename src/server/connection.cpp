#include "server/connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <span>

#include "server/tcp_server.h"

namespace korvane {

Connection::Connection(int fd, std::string peerAddress)
    : peerAddress_(std::move(peerAddress)), fd_(fd) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

thread_local WriteBatch* tCurrentBatch = nullptr;

// Output buffer memory given back since the last trim. Many small buffers freed when a crowd of
// connections goes idle add up as much as one big one.
constexpr std::size_t kTrimAfterFreedBytes = 64u << 10;
std::atomic<std::size_t> gFreedBufferBytes{0};

void NoteBufferFreed(std::size_t bytes) {
  gFreedBufferBytes.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace

bool TakeFreedBuffersToTrim() {
  if (gFreedBufferBytes.load(std::memory_order_relaxed) < kTrimAfterFreedBytes) return false;
  gFreedBufferBytes.store(0, std::memory_order_relaxed);
  return true;
}

WriteBatch::WriteBatch(EventLoop* home) : home_(home), previous_(tCurrentBatch) {
  tCurrentBatch = this;
}

WriteBatch::~WriteBatch() {
  Flush();
  tCurrentBatch = previous_;
}

WriteBatch* WriteBatch::Current() { return tCurrentBatch; }

void WriteBatch::Flush() {
  // Taken out first: a flush never writes through this batch, but keep the list stable anyway.
  std::vector<std::shared_ptr<Connection>> conns;
  conns.swap(conns_);
  if (home_ != nullptr && conns.size() >= kHandOffConnections) HandOff(conns);
  for (auto& conn : conns) {
    if (conn) conn->FlushBatched();
  }
  conns.clear();
  if (conns_.empty()) conns_.swap(conns);  // keep the capacity for the next pass
}

void WriteBatch::HandOff(std::vector<std::shared_ptr<Connection>>& conns) {
  // Grouped by loop; a loop's share goes to it when it is big enough, the rest stays here.
  std::sort(conns.begin(), conns.end(), [](const auto& a, const auto& b) {
    return std::less<EventLoop*>()(a->loop(), b->loop());
  });
  for (std::size_t begin = 0; begin < conns.size();) {
    EventLoop* loop = conns[begin]->loop();
    std::size_t end = begin + 1;
    while (end < conns.size() && conns[end]->loop() == loop) ++end;
    if (loop != nullptr && loop != home_ && end - begin >= kHandOffConnections) {
      loop->PostFlush(std::span(conns).subspan(begin, end - begin));
    }
    begin = end;
  }
}

bool Connection::JoinLocked(WriteBatch& batch) {
  std::shared_ptr<Connection> self = weak_from_this().lock();
  if (!self) return false;  // not owned by a shared_ptr: write at once
  batched_ = true;
  batch.conns_.push_back(std::move(self));
  return true;
}

void Connection::FlushBatched() {
  std::lock_guard lock(outMutex_);
  batched_ = false;
  if (fd_ < 0) return;
  if (!FlushLocked()) {
    closing_.store(true, std::memory_order_release);
    ShutdownLocked(SHUT_RDWR);
    return;
  }
  // A Disconnect() that came while lines were gathered left the write side open for them.
  if (PendingLocked() == 0 && closing_.load(std::memory_order_relaxed)) ShutdownLocked(SHUT_RDWR);
  UpdateInterestLocked();
}

bool Connection::Write(std::string_view line) {
  std::lock_guard lock(outMutex_);
  if (closing_.load(std::memory_order_relaxed) || fd_ < 0) return false;
  wroteRecently_ = true;
  std::size_t queued = PendingLocked();
  if (queued + line.size() > kOutputHardCapBytes) {
    // A client this far behind is not reading: drop it and what it was owed.
    closing_.store(true, std::memory_order_release);
    pending_.clear();
    pending_.shrink_to_fit();
    pendingStart_ = 0;
    ShutdownLocked(SHUT_RDWR);
    return false;
  }
  WriteBatch* batch = WriteBatch::Current();
  if (batch != nullptr && queued + line.size() <= kBatchBytes && (batched_ || JoinLocked(*batch))) {
    if (queued == 0) {
      pending_.clear();
      pendingStart_ = 0;
    }
    pending_.append(line.data(), line.size());
    return true;
  }
  if (batched_) {
    // Too big to gather: what was gathered goes first, then this line as without a batch.
    if (!FlushLocked()) {
      closing_.store(true, std::memory_order_release);
      ShutdownLocked(SHUT_RDWR);
      return false;
    }
    queued = PendingLocked();
  }
  std::size_t sent = 0;
  if (queued == 0) {
    while (sent < line.size()) {
      const ssize_t n =
          ::send(fd_, line.data() + sent, line.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        closing_.store(true, std::memory_order_release);
        ShutdownLocked(SHUT_RDWR);
        return false;
      }
    }
    if (sent == line.size()) return true;
    if (pendingStart_ == pending_.size()) {
      pending_.clear();
      pendingStart_ = 0;
    }
  }
  pending_.append(line.data() + sent, line.size() - sent);
  const auto now = std::chrono::steady_clock::now();
  if (PendingLocked() > kOutputSoftCapBytes) {
    if (!overSoft_) {
      overSoft_ = true;
      overSoftSince_ = now;
    } else if (now - overSoftSince_ > kSoftCapGrace) {
      closing_.store(true, std::memory_order_release);
      ShutdownLocked(SHUT_RDWR);
      return false;
    }
  }
  UpdateInterestLocked();
  return true;
}

void Connection::Disconnect() {
  std::lock_guard lock(outMutex_);
  if (fd_ < 0 || closing_.exchange(true, std::memory_order_acq_rel)) return;
  // With output still queued only the read side goes: the loop wakes (end of stream), runs the
  // disconnect handling and keeps sending the rest for a short while.
  ShutdownLocked(PendingLocked() == 0 ? SHUT_RDWR : SHUT_RD);
}

void Connection::Abort() {
  std::lock_guard lock(outMutex_);
  if (fd_ < 0) return;
  closing_.store(true, std::memory_order_release);
  pending_.clear();
  pendingStart_ = 0;
  ShutdownLocked(SHUT_RDWR);
}

std::size_t Connection::PendingBytes() const {
  std::lock_guard lock(outMutex_);
  return PendingLocked();
}

std::size_t Connection::OutputBufferBytes() const {
  std::lock_guard lock(outMutex_);
  return pending_.capacity();
}

void Connection::RequestStop() { stopRequested_.store(true, std::memory_order_release); }

bool Connection::Flush() {
  std::lock_guard lock(outMutex_);
  if (fd_ < 0) return false;
  const bool ok = FlushLocked();
  if (!ok) {
    closing_.store(true, std::memory_order_release);
    ShutdownLocked(SHUT_RDWR);
    return false;
  }
  if (PendingLocked() <= kOutputSoftCapBytes) overSoft_ = false;
  if (PendingLocked() == 0 && closing_.load(std::memory_order_relaxed)) ShutdownLocked(SHUT_RDWR);
  UpdateInterestLocked();
  return true;
}

bool Connection::FlushLocked() {
  while (pendingStart_ < pending_.size()) {
    const ssize_t n = ::send(fd_, pending_.data() + pendingStart_, pending_.size() - pendingStart_,
                             MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      pendingStart_ += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return false;
    }
  }
  if (pendingStart_ == pending_.size()) {
    pending_.clear();
    pendingStart_ = 0;
    // A busy connection keeps a small buffer for its next lines; a burst's worth goes at once, and
    // the rest once the connection has been idle for a sweep (ReleaseIdleBuffer).
    if (pending_.capacity() > kOutputKeepBytes) {
      NoteBufferFreed(pending_.capacity());
      pending_.shrink_to_fit();
    }
  } else if (pendingStart_ > (1u << 16) && pendingStart_ * 2 > pending_.size()) {
    pending_.erase(0, pendingStart_);
    pendingStart_ = 0;
  }
  return true;
}

bool Connection::InputPaused() {
  std::lock_guard lock(outMutex_);
  const bool paused = PendingLocked() > kOutputSoftCapBytes;
  if (paused != inputPaused_) {
    inputPaused_ = paused;
    UpdateInterestLocked();
  }
  return paused;
}

void Connection::ReleaseIdleBuffer() {
  std::lock_guard lock(outMutex_);
  if (!wroteRecently_ && PendingLocked() == 0 && pendingStart_ == 0 &&
      pending_.capacity() > std::string().capacity()) {
    NoteBufferFreed(pending_.capacity());
    pending_.clear();
    pending_.shrink_to_fit();
  }
  wroteRecently_ = false;
}

bool Connection::CheckSoftCap(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(outMutex_);
  if (fd_ < 0 || !overSoft_ || now - overSoftSince_ <= kSoftCapGrace) return false;
  closing_.store(true, std::memory_order_release);
  pending_.clear();
  pendingStart_ = 0;
  ShutdownLocked(SHUT_RDWR);
  return true;
}

void Connection::StopReading() {
  std::lock_guard lock(outMutex_);
  readingStopped_ = true;
  UpdateInterestLocked();
}

void Connection::CloseSocket() {
  std::lock_guard lock(outMutex_);
  closing_.store(true, std::memory_order_release);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  pending_.clear();
  pending_.shrink_to_fit();
  pendingStart_ = 0;
}

void Connection::ShutdownLocked(int how) {
  if (fd_ >= 0) ::shutdown(fd_, how);
}

void Connection::UpdateInterestLocked() {
  if (loop_ == nullptr || fd_ < 0) return;
  uint32_t want = 0;
  if (!inputPaused_ && !readingStopped_) want |= EPOLLIN;
  if (PendingLocked() > 0) want |= EPOLLOUT;
  if (want == armedInterest_) return;
  armedInterest_ = want;
  loop_->SetInterest(fd_, want);
}

}  // namespace korvane
