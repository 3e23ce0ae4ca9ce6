// Cuts a byte stream into CR LF terminated lines, wherever the two bytes fall between reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/tuning.h"

namespace korvane {

class LineReader {
 public:
  enum class Result { kLine, kNeedMore, kTooLong };

  void Feed(std::string_view bytes);

  // On kLine, `line` views the text before the first CR LF (valid until the next call).
  // kTooLong once more than kMaxLineBytes bytes stand before a CR LF, or before the end of the
  // buffered bytes (a trailing CR may still be the start of the terminator).
  Result Next(std::string_view& line);

  // Gives back the line the last Next returned (its view, unchanged, with no Feed since): the
  // next call returns it again. False, changing nothing, for any other text.
  bool Unread(std::string_view line);

  std::size_t Buffered() const { return buffer_.size() - start_; }
  // Memory the buffer holds on to.
  std::size_t CapacityBytes() const { return buffer_.capacity(); }
  // Gives the buffer back when nothing is waiting in it (an idle connection needs none).
  void ReleaseIfEmpty();

 private:
  // A read is taken only once every line before it is handled, so the buffer never holds more
  // than one line's start and one read: 32 bits keep a place in it (one per connection).
  std::string buffer_;
  uint32_t start_ = 0;  // first unconsumed byte
  uint32_t scan_ = 0;   // bytes from start_ known to hold no CR LF

  void Compact();  // drops the handled bytes
};

}  // namespace korvane
