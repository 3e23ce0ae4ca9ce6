#include "net/output_queue.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace korvane {

namespace {

// Output buffer memory given back since the last trim. Many small buffers freed when a crowd of
// connections goes idle add up as much as one big one.
constexpr std::size_t kTrimAfterFreedBytes = 64u << 10;
std::atomic<std::size_t> gFreedBufferBytes{0};

void NoteBufferFreed(std::size_t bytes) {
  gFreedBufferBytes.fetch_add(bytes, std::memory_order_relaxed);
}

enum class SendResult { kAll, kBlocked, kFailed };

// The one send loop: as much of data as the socket takes without blocking.
SendResult SendSome(int fd, std::string_view data, std::size_t& sent) {
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return SendResult::kBlocked;
    } else {
      return SendResult::kFailed;
    }
  }
  return SendResult::kAll;
}

}  // namespace

bool TakeFreedBuffersToTrim() {
  if (gFreedBufferBytes.load(std::memory_order_relaxed) < kTrimAfterFreedBytes) return false;
  gFreedBufferBytes.store(0, std::memory_order_relaxed);
  return true;
}

void OutputQueue::Append(std::string_view bytes) {
  usedRecently_ = true;
  if (Pending() == 0) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.append(bytes.data(), bytes.size());
}

bool OutputQueue::Send(int fd, std::string_view more) {
  if (!more.empty()) usedRecently_ = true;
  if (Pending() > 0) {
    std::size_t sent = 0;
    const SendResult result = SendSome(fd, std::string_view(buffer_).substr(start_), sent);
    start_ += sent;
    if (result == SendResult::kFailed) return false;
    if (result == SendResult::kBlocked) {
      buffer_.append(more.data(), more.size());
      Compact();
      if (Pending() <= kOutputLagBytes) overSoft_ = false;
      return true;
    }
  }
  std::size_t sent = 0;
  const SendResult result = SendSome(fd, more, sent);
  if (result == SendResult::kFailed) return false;
  Compact();  // everything pending went: this resets the buffer
  if (sent < more.size()) buffer_.append(more.data() + sent, more.size() - sent);
  if (Pending() <= kOutputLagBytes) overSoft_ = false;
  return true;
}

void OutputQueue::Compact() {
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
    // A busy connection keeps a small buffer for its next lines; a burst's worth goes at once, and
    // the rest once the connection has been idle for a sweep (ReleaseIfIdle).
    if (buffer_.capacity() > kOutputKeepBytes) {
      NoteBufferFreed(buffer_.capacity());
      buffer_.shrink_to_fit();
    }
  } else if (start_ > (1u << 16) && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
}

bool OutputQueue::NoteSoftCap(TimePoint now) {
  if (Pending() <= kOutputLagBytes) return false;
  if (!overSoft_) {
    overSoft_ = true;
    overSoftSince_ = now;
    return false;
  }
  return now - overSoftSince_ > kSoftCapGrace;
}

void OutputQueue::Clear(bool release) {
  buffer_.clear();
  start_ = 0;
  if (release) buffer_.shrink_to_fit();
}

void OutputQueue::ReleaseIfIdle() {
  if (!usedRecently_ && Pending() == 0 && buffer_.capacity() > std::string().capacity()) {
    NoteBufferFreed(buffer_.capacity());
    buffer_.clear();
    buffer_.shrink_to_fit();
    start_ = 0;
  }
  usedRecently_ = false;
}

}  // namespace korvane
