// The reader's buffer grows for a burst or a long line and gives the memory back once everything
// in it has been handled, without changing what it reads.
#include <gtest/gtest.h>

#include <string>

#include "net/line_reader.h"

namespace korvane {
namespace {

int DrainLines(LineReader& reader, std::string* last = nullptr) {
  int count = 0;
  std::string_view line;
  while (reader.Next(line) == LineReader::Result::kLine) {
    if (last != nullptr) *last = std::string(line);
    ++count;
  }
  return count;
}

TEST(LineReaderMemory, ABurstOrALongLineIsNotKeptOnceHandled) {
  LineReader reader;
  std::string burst;
  for (int i = 0; i < 64; ++i) burst += "127 bob " + std::string(200, 'x') + "\r\n";
  reader.Feed(burst);
  EXPECT_EQ(DrainLines(reader), 64);
  EXPECT_LE(reader.CapacityBytes(), kReaderKeepBytes);

  // A line of the longest allowed size, in pieces, then a short one behind it in the last piece.
  const std::string longLine(kMaxLineBytes, 'y');
  for (std::size_t at = 0; at < longLine.size(); at += 1000) reader.Feed(longLine.substr(at, 1000));
  reader.Feed("\r\n016 1");
  std::string last;
  EXPECT_EQ(DrainLines(reader, &last), 1);
  EXPECT_EQ(last, longLine);
  reader.Feed("\r\n");
  EXPECT_EQ(DrainLines(reader, &last), 1);
  EXPECT_EQ(last, "016 1");
  EXPECT_LE(reader.CapacityBytes(), kReaderKeepBytes);
  EXPECT_EQ(reader.Buffered(), 0u);
}

TEST(LineReaderMemory, HandledLinesDoNotPileUpBehindAPartialOne) {
  LineReader reader;
  // Every read ends inside a line: the buffer holds that tail, not all the lines before it.
  reader.Feed("156 sta");
  for (int i = 0; i < 3000; ++i) {
    reader.Feed("tus " + std::to_string(i) + "\r\n156 sta");
    std::string last;
    ASSERT_EQ(DrainLines(reader, &last), 1);
    ASSERT_EQ(last, "156 status " + std::to_string(i));
  }
  EXPECT_LE(reader.CapacityBytes(), kReaderKeepBytes);
}

TEST(LineReaderMemory, AnIdleConnectionsBufferIsGivenBackButAPartialLineIsKept) {
  LineReader reader;
  reader.Feed("112 alice|" + std::string(100, 'f') + "|\r\n127 ali");
  EXPECT_EQ(DrainLines(reader), 1);
  reader.ReleaseIfEmpty();  // "127 ali" still waits for its end
  reader.Feed("ce hi\r\n");
  std::string last;
  EXPECT_EQ(DrainLines(reader, &last), 1);
  EXPECT_EQ(last, "127 alice hi");
  reader.ReleaseIfEmpty();
  EXPECT_LE(reader.CapacityBytes(), std::string().capacity());
  reader.Feed("000\r\n");
  EXPECT_EQ(DrainLines(reader, &last), 1);
  EXPECT_EQ(last, "000");
}

}  // namespace
}  // namespace korvane
