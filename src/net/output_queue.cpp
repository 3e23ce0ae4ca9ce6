#include "net/output_queue.h"
#include "net/tuning.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "common/heap.h"
#include "common/thread_counts.h"

namespace korvane {

namespace {

// Output buffer memory given back since the last trim.
std::atomic<std::size_t> gFreedBufferBytes{0};

enum class SendResult { kAll, kBlocked, kFailed };

// The one send loop: as much of data as the socket takes without blocking.
SendResult SendSome(int fd, std::string_view data, std::size_t& sent) {
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      ThreadCounts::Add(count_slot::kBytesSent, static_cast<uint64_t>(n));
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

void NoteBufferFreed(std::size_t bytes) {
  gFreedBufferBytes.fetch_add(bytes, std::memory_order_relaxed);
}

bool TakeFreedBuffersToTrim() {
  if (gFreedBufferBytes.load(std::memory_order_relaxed) < kTrimAfterFreedBytes) return false;
  // One loop takes it: the others would only trim the same heap again at the same moment.
  return gFreedBufferBytes.exchange(0, std::memory_order_relaxed) >= kTrimAfterFreedBytes;
}

void OutputQueue::Append(std::string_view bytes) {
  usedRecently_ = true;
  if (buffer_.size() == start_) {
    buffer_.clear();
    start_ = 0;
  }
  AppendOwned(bytes);
}

void OutputQueue::AppendOwned(std::string_view bytes) {
  if (bytes.empty()) return;
  // A login's lines come in a burst, and every connection's buffer goes when it falls idle.
  ReserveUncached(buffer_, buffer_.size() + bytes.size());
  buffer_.append(bytes.data(), bytes.size());
}

void OutputQueue::AppendShared(SharedBytes bytes) {
  if (!bytes || bytes->empty()) return;
  usedRecently_ = true;
  if (!shared_) shared_ = std::make_unique<Shared>();
  std::vector<Piece>& pieces = shared_->pieces;
  ReserveUncached(pieces, pieces.size() + 2);
  std::size_t& pending = shared_->pending;
  const std::size_t owned = buffer_.size() - start_;
  if (owned > 0) {
    // Owned bytes pending go before the shared ones: they become a piece of their own. A few
    // lines are copied, so the kept buffer stays; a big backlog is handed over whole.
    Piece before;
    if (owned <= kOutputKeepBytes) {
      std::string copy;
      ReserveUncached(copy, owned);
      copy.append(buffer_, start_, owned);
      before.bytes =
          std::allocate_shared<const std::string>(UncachedAllocator<char>(), std::move(copy));
    } else {
      std::string taken;
      taken.swap(buffer_);
      before.bytes = std::make_shared<const std::string>(std::move(taken));
      before.offset = start_;
    }
    buffer_.clear();
    start_ = 0;
    pieces.push_back(std::move(before));
    pending += owned;
  }
  pending += bytes->size();
  pieces.push_back({std::move(bytes), 0});
}

bool OutputQueue::SendPieces(int fd, bool& blocked) {
  blocked = false;
  std::vector<Piece>& pieces = shared_->pieces;
  std::size_t& head = shared_->head;
  while (head < pieces.size()) {
    iovec iov[kMaxPiecesPerSend + 1];
    std::size_t count = 0;
    for (std::size_t i = head; i < pieces.size() && count < kMaxPiecesPerSend; ++i, ++count) {
      const Piece& piece = pieces[i];
      iov[count].iov_base = const_cast<char*>(piece.bytes->data() + piece.offset);
      iov[count].iov_len = piece.bytes->size() - piece.offset;
    }
    const bool withOwned = head + count == pieces.size() && buffer_.size() > start_;
    if (withOwned) {
      iov[count].iov_base = buffer_.data() + start_;
      iov[count].iov_len = buffer_.size() - start_;
      ++count;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        blocked = true;
        return true;
      }
      return false;
    }
    TakeSent(static_cast<std::size_t>(n));
    ThreadCounts::Add(count_slot::kBytesSent, static_cast<uint64_t>(n));
    if (n == 0) {
      blocked = true;
      return true;
    }
  }
  DropSentPieces();
  if (buffer_.size() > start_) {
    std::size_t sent = 0;
    const SendResult result = SendSome(fd, std::string_view(buffer_).substr(start_), sent);
    start_ += sent;
    if (result == SendResult::kFailed) return false;
    blocked = result == SendResult::kBlocked;
  }
  return true;
}

void OutputQueue::TakeSent(std::size_t sent) {
  // Whole pieces are let go at once, so a shared buffer lives only while owed.
  std::vector<Piece>& pieces = shared_->pieces;
  std::size_t& head = shared_->head;
  while (sent > 0 && head < pieces.size()) {
    Piece& piece = pieces[head];
    const std::size_t left = piece.bytes->size() - piece.offset;
    const std::size_t take = std::min(left, sent);
    piece.offset += take;
    shared_->pending -= take;
    sent -= take;
    if (take == left) {
      piece.bytes.reset();
      ++head;
    }
  }
  start_ += sent;  // the rest came from the owned bytes
}

void OutputQueue::DropSentPieces() {
  if (!shared_) return;
  std::vector<Piece>& pieces = shared_->pieces;
  std::size_t& head = shared_->head;
  if (head == 0) return;
  if (head == pieces.size()) {
    pieces.clear();
    head = 0;
  } else if (head * 2 > pieces.size()) {
    pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(head));
    head = 0;
  }
}

bool OutputQueue::Send(int fd, std::string_view more) {
  if (!more.empty()) usedRecently_ = true;
  const std::size_t owed = Pending() + more.size();
  if (!SendNow(fd, more)) return false;
  if (Pending() <= kOutputLagBytes) {
    lagging_ = false;
  } else if (lagging_) {
    const std::size_t taken = owed - Pending();
    takenInGrace_ =
        static_cast<uint32_t>(std::min<std::size_t>(kLagProgressBytes, takenInGrace_ + taken));
  }
  return true;
}

bool OutputQueue::SendNow(int fd, std::string_view more) {
  if (HasPieces()) {
    bool blocked = false;
    if (!SendPieces(fd, blocked)) return false;
    if (blocked) {
      DropSentPieces();
      AppendOwned(more);
      Compact();
      return true;
    }
  }
  if (Pending() > 0) {
    std::size_t sent = 0;
    const SendResult result = SendSome(fd, std::string_view(buffer_).substr(start_), sent);
    start_ += sent;
    if (result == SendResult::kFailed) return false;
    if (result == SendResult::kBlocked) {
      AppendOwned(more);
      Compact();
      return true;
    }
  }
  std::size_t sent = 0;
  const SendResult result = SendSome(fd, more, sent);
  if (result == SendResult::kFailed) return false;
  Compact();  // everything pending went: this resets the buffer
  if (sent < more.size()) AppendOwned(more.substr(sent));
  return true;
}

void OutputQueue::Compact() {
  if (shared_ && shared_->head == shared_->pieces.size() && !shared_->pieces.empty()) {
    shared_->pieces.clear();
    shared_->head = 0;
  }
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

void OutputQueue::NoteLag(TimePoint now) {
  if (Pending() <= kOutputLagBytes || lagging_) return;
  lagging_ = true;
  lagSince_ = now;
  takenInGrace_ = 0;
}

bool OutputQueue::LagGraceOver(TimePoint now) {
  if (!lagging_ || now - lagSince_ <= kSoftCapGrace) return false;
  if (takenInGrace_ < kLagProgressBytes) return true;
  // Still behind, but it kept reading: a new grace, judged by what it takes during that one.
  lagSince_ = now;
  takenInGrace_ = 0;
  return false;
}

void OutputQueue::Clear(bool release) {
  if (release) {
    shared_.reset();
  } else if (shared_) {
    shared_->pieces.clear();
    shared_->head = 0;
    shared_->pending = 0;
  }
  buffer_.clear();
  start_ = 0;
  if (release) buffer_.shrink_to_fit();
}

void OutputQueue::ReleaseIfIdle() {
  if (!usedRecently_ && Pending() == 0) shared_.reset();
  if (!usedRecently_ && Pending() == 0 && buffer_.capacity() > std::string().capacity()) {
    NoteBufferFreed(buffer_.capacity());
    buffer_.clear();
    buffer_.shrink_to_fit();
    start_ = 0;
  }
  usedRecently_ = false;
}

}  // namespace korvane
