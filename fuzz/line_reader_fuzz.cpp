// The line reader must give the same lines whatever the chunking of the stream, never a line over
// the limit, and refuse an over-long line exactly when a whole-stream cut says so.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "net/line_reader.h"

namespace {

using korvane::kMaxLineBytes;
using korvane::LineReader;

constexpr std::size_t kMaxStream = 256 * 1024;

// Input: 4 bytes that seed the chunking, then the stream, in which 0xFF n c stands for
// (n + 1) * 64 copies of c, so short inputs reach lines around the limit.
std::string Expand(const uint8_t* data, std::size_t size) {
  std::string stream;
  for (std::size_t i = 0; i < size && stream.size() < kMaxStream; ++i) {
    if (data[i] == 0xFF && i + 2 < size) {
      stream.append((static_cast<std::size_t>(data[i + 1]) + 1) * 64, static_cast<char>(data[i + 2]));
      i += 2;
    } else {
      stream.push_back(static_cast<char>(data[i]));
    }
  }
  return stream;
}

struct Outcome {
  std::vector<std::string> lines;
  bool tooLong = false;
  bool operator==(const Outcome&) const = default;
};

// What the lines are when the whole stream is cut at once, without the reader.
Outcome Reference(std::string_view stream) {
  Outcome out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t end = stream.find("\r\n", pos);
    if (end == std::string_view::npos) {
      std::size_t rest = stream.size() - pos;
      if (rest > 0 && stream.back() == '\r') --rest;  // may still become a terminator
      out.tooLong = rest > kMaxLineBytes;
      return out;
    }
    if (end - pos > kMaxLineBytes) {
      out.tooLong = true;
      return out;
    }
    out.lines.emplace_back(stream.substr(pos, end - pos));
    pos = end + 2;
  }
}

// Feeds the stream in chunks of the given sizes (cycled), draining after each.
Outcome Feed(std::string_view stream, const std::vector<std::size_t>& sizes) {
  LineReader reader;
  Outcome out;
  std::size_t pos = 0;
  std::size_t k = 0;
  while (pos < stream.size()) {
    const std::size_t n = std::min(sizes[k++ % sizes.size()], stream.size() - pos);
    reader.Feed(stream.substr(pos, n));
    pos += n;
    for (;;) {
      std::string_view line;
      const auto result = reader.Next(line);
      if (result == LineReader::Result::kNeedMore) break;
      if (result == LineReader::Result::kTooLong) {
        out.tooLong = true;
        return out;
      }
      FUZZ_CHECK(line.size() <= kMaxLineBytes);
      FUZZ_CHECK(line.find("\r\n") == std::string_view::npos);
      out.lines.emplace_back(line);
    }
    FUZZ_CHECK(reader.Buffered() <= kMaxLineBytes + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  uint32_t seed = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                  static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  const std::string stream = Expand(data + 4, size - 4);
  const Outcome expected = Reference(stream);

  std::vector<std::size_t> random;
  for (int i = 0; i < 16; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const uint32_t r = seed >> 8;
    // Mostly small reads, sometimes a large one, so terminators land on every kind of edge.
    random.push_back((r & 3) == 0 ? 1 + r % 20000 : 1 + r % 7);
  }
  FUZZ_CHECK(Feed(stream, {stream.size() + 1}) == expected);
  FUZZ_CHECK(Feed(stream, random) == expected);
  if (stream.size() <= 40000) FUZZ_CHECK(Feed(stream, {1}) == expected);
  return 0;
}
