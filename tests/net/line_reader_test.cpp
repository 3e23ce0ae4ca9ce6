#include "net/line_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvane {
namespace {

struct Outcome {
  std::vector<std::string> lines;
  bool tooLong = false;
};

// Feeds the chunks one after another and collects what the reader gives back.
Outcome FeedAll(const std::vector<std::string>& chunks) {
  LineReader reader;
  Outcome out;
  for (const auto& chunk : chunks) {
    reader.Feed(chunk);
    for (;;) {
      std::string_view line;
      const auto r = reader.Next(line);
      if (r == LineReader::Result::kLine) {
        out.lines.emplace_back(line);
        continue;
      }
      if (r == LineReader::Result::kTooLong) {
        out.tooLong = true;
        return out;
      }
      break;
    }
  }
  return out;
}

TEST(LineReader, CutsAtCrLfWhereverTheBytesFall) {
  const std::string stream = "000\r\n127 bob hi\r\n\r\n016 2\r\n";
  const std::vector<std::string> expected = {"000", "127 bob hi", "", "016 2"};
  // Every split point of the stream into two reads, and one byte per read.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    EXPECT_EQ(FeedAll({stream.substr(0, cut), stream.substr(cut)}).lines, expected) << cut;
  }
  std::vector<std::string> bytes;
  for (char c : stream) bytes.emplace_back(1, c);
  EXPECT_EQ(FeedAll(bytes).lines, expected);
}

TEST(LineReader, BareCrAndLfStayInsideTheLine) {
  EXPECT_EQ(FeedAll({"a\nb\rc\r\r\n"}).lines, std::vector<std::string>{"a\nb\rc\r"});
  EXPECT_EQ(FeedAll({"x\n\r", "\n"}).lines, std::vector<std::string>{"x\n"});
}

TEST(LineReader, LengthLimitIsExactWhateverTheChunking) {
  const std::string max(kMaxLineBytes, 'a');
  const std::string over(kMaxLineBytes + 1, 'a');
  for (std::size_t cut : {std::size_t{1}, kMaxLineBytes, kMaxLineBytes + 1}) {
    const std::string ok = max + "\r\n";
    auto out = FeedAll({ok.substr(0, cut), ok.substr(cut)});
    EXPECT_FALSE(out.tooLong) << cut;
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_EQ(out.lines[0].size(), kMaxLineBytes);
    const std::string bad = over + "\r\n";
    EXPECT_TRUE(FeedAll({bad.substr(0, cut), bad.substr(cut)}).tooLong) << cut;
  }
  // No terminator at all: refused as soon as the limit is passed.
  EXPECT_TRUE(FeedAll({over}).tooLong);
  EXPECT_FALSE(FeedAll({max}).tooLong);
  EXPECT_FALSE(FeedAll({max + "\r"}).tooLong);  // the CR may be the start of the terminator
}

TEST(LineReader, LinesBeforeAnOverlongTailAreStillDelivered) {
  auto out = FeedAll({"000\r\n" + std::string(kMaxLineBytes + 10, 'x')});
  EXPECT_EQ(out.lines, std::vector<std::string>{"000"});
  EXPECT_TRUE(out.tooLong);
}

}  // namespace
}  // namespace korvane
