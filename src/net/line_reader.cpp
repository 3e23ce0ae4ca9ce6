#include "net/line_reader.h"

#include <cstring>

#include "common/heap.h"

namespace korvane {

void LineReader::Feed(std::string_view bytes) {
  // Handled bytes go before more come in, so the buffer holds one partial line and what arrived
  // after it, not every line since the last compaction.
  if (start_ > 0) Compact();
  // Every connection's login comes in the same burst, and its buffer goes once it is idle.
  if (!bytes.empty()) ReserveUncached(buffer_, buffer_.size() + bytes.size());
  buffer_.append(bytes.data(), bytes.size());
}

void LineReader::Compact() {
  if (start_ == buffer_.size()) {
    buffer_.clear();
    if (buffer_.capacity() > kReaderKeepBytes) buffer_.shrink_to_fit();
  } else {
    buffer_.erase(0, start_);
  }
  start_ = 0;
}

void LineReader::ReleaseIfEmpty() {
  if (start_ != buffer_.size()) return;
  std::string().swap(buffer_);
  start_ = 0;
  scan_ = 0;
}

bool LineReader::Unread(std::string_view line) {
  const std::size_t taken = line.size() + 2;  // with its CR LF
  if (taken > start_ || line.data() != buffer_.data() + (start_ - taken)) return false;
  start_ -= static_cast<uint32_t>(taken);
  scan_ = 0;
  return true;
}

LineReader::Result LineReader::Next(std::string_view& line) {
  // Drop consumed bytes lazily so a burst of lines costs one move, not one per line; once all is
  // handled an idle connection keeps no burst's worth of buffer.
  if (start_ > 0 && (start_ == buffer_.size() || start_ > 65536)) Compact();
  const char* base = buffer_.data() + start_;
  const std::size_t avail = buffer_.size() - start_;
  std::size_t pos = scan_;
  while (pos + 1 < avail) {
    const void* cr = std::memchr(base + pos, '\r', avail - pos - 1);
    if (cr == nullptr) {
      pos = avail - 1;
      break;
    }
    pos = static_cast<std::size_t>(static_cast<const char*>(cr) - base);
    if (base[pos + 1] == '\n') {
      if (pos > kMaxLineBytes) return Result::kTooLong;
      line = std::string_view(base, pos);
      start_ += static_cast<uint32_t>(pos + 2);
      scan_ = 0;
      return Result::kLine;
    }
    ++pos;
  }
  scan_ = static_cast<uint32_t>(pos);
  const bool trailingCr = avail > 0 && base[avail - 1] == '\r';
  if (avail - (trailingCr ? 1 : 0) > kMaxLineBytes) return Result::kTooLong;
  return Result::kNeedMore;
}

}  // namespace korvane
