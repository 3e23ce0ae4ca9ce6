// Lines gathered by a write batch go out when it is flushed, whole, in the order written, however
// they mix with lines written without a batch, and a close still comes after them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "net/write_batch.h"
#include "support/connection_pair.h"

namespace korvane {
namespace {

// Big buffers: the sockets hold everything a test writes.
struct Pair : testing::ConnectionPair {
  Pair() : ConnectionPair(4 << 20) {}
};

TEST(WriteBatch, GathersUntilItEndsAndKeepsTheOrderOfAllWriters) {
  Pair pair;
  {
    WriteBatch batch;
    ASSERT_TRUE(batch.Write(*pair.conn, "016 a 1\r\n"));
    ASSERT_TRUE(batch.Write(*pair.conn, "016 a 2\r\n"));
    EXPECT_EQ(pair.ReadNow(), "");
    // A thread without a batch writes behind what is gathered, never in front of it.
    std::thread other([&] { ASSERT_TRUE(pair.conn->Write("016 b 1\r\n")); });
    other.join();
    ASSERT_TRUE(batch.Write(*pair.conn, "016 a 3\r\n"));
    pair.conn->Flush();  // what the owning loop does when the socket is writable
  }
  EXPECT_EQ(pair.ReadNow(), "016 a 1\r\n016 a 2\r\n016 b 1\r\n016 a 3\r\n");
  EXPECT_EQ(pair.conn->PendingBytes(), 0u);
}

TEST(WriteBatch, OutputTooBigToGatherGoesAtOnceBehindWhatWasGathered) {
  Pair pair;
  WriteBatch batch;
  ASSERT_TRUE(batch.Write(*pair.conn, "212\r\n"));
  const std::string list = "113 " + std::string(kBatchBytes, 'x') + "\r\n";
  ASSERT_TRUE(batch.Write(*pair.conn, list));
  EXPECT_EQ(pair.ReadNow(), "212\r\n" + list);
}

TEST(WriteBatch, ACloseWaitsForTheGatheredLines) {
  Pair pair;
  {
    WriteBatch batch;
    ASSERT_TRUE(batch.Write(*pair.conn, "510\r\n"));
    pair.conn->Disconnect();
    EXPECT_FALSE(batch.Write(*pair.conn, "000\r\n"));
    EXPECT_EQ(pair.ReadNow(), "");
  }
  EXPECT_EQ(pair.ReadNow(), "510\r\n<eof>");
}

TEST(WriteBatch, ASocketClosedBeforeTheBatchEndsIsSkipped) {
  Pair pair;
  {
    WriteBatch batch;
    ASSERT_TRUE(batch.Write(*pair.conn, "000\r\n"));
    pair.conn->CloseSocket();  // the owning loop let it go meanwhile
  }
  EXPECT_EQ(pair.ReadNow(), "<eof>");
}

TEST(OutputBuffer, KeptWhileBusyGivenBackOnceIdle) {
  Pair pair;
  const std::string line = "028 bob " + std::string(60, 'x') + "\r\n";
  for (int pass = 0; pass < 3; ++pass) {
    WriteBatch batch;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(batch.Write(*pair.conn, line));
  }
  EXPECT_EQ(pair.ReadNow().size(), 60 * line.size());
  EXPECT_GT(pair.conn->OutputBufferBytes(),
            sizeof(std::string));  // the next pass allocates nothing
  pair.conn->ReleaseIdleBuffer();  // written to since the last sweep: kept
  EXPECT_GT(pair.conn->OutputBufferBytes(), sizeof(std::string));
  pair.conn->ReleaseIdleBuffer();  // idle for a whole sweep: given back
  EXPECT_LE(pair.conn->OutputBufferBytes(), sizeof(std::string));

  const std::string burst = "113 " + std::string(kOutputKeepBytes, 'y') + "\r\n";
  {
    WriteBatch batch;
    ASSERT_TRUE(batch.Write(*pair.conn, burst));
  }
  EXPECT_EQ(pair.ReadNow(), burst);
  EXPECT_LE(pair.conn->OutputBufferBytes(), sizeof(std::string));  // a burst's worth is not kept
}

TEST(WriteBatch, BatchesOnManyThreadsDeliverWholeLinesInEachWritersOrder) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 400;
  constexpr int kTargets = 3;
  std::vector<std::unique_ptr<Pair>> pairs;
  for (int i = 0; i < kTargets; ++i) pairs.push_back(std::make_unique<Pair>());
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      int seq = 0;
      for (int round = 0; round < kRounds; ++round) {
        WriteBatch batch;  // one pass of a loop: a few lines to each target
        for (int k = 0; k < 3; ++k, ++seq) {
          for (auto& pair : pairs) {
            const std::string line = "028 w" + std::to_string(t) + " " + std::to_string(seq) +
                                     std::string(static_cast<std::size_t>(seq % 50), 'x') + "\r\n";
            ASSERT_TRUE(batch.Write(*pair->conn, line));
          }
        }
      }
    });
  }
  for (auto& w : writers) w.join();  // the sockets hold it all: Write never blocks anyway
  std::string received[kTargets];
  for (int i = 0; i < kTargets; ++i) {
    pairs[i]->conn->Flush();
    received[i] += pairs[i]->ReadNow();
    std::map<int, int> next;
    std::size_t start = 0;
    int lines = 0;
    while (start < received[i].size()) {
      const auto end = received[i].find("\r\n", start);
      ASSERT_NE(end, std::string::npos);
      int writer = -1, seq = -1;
      ASSERT_EQ(std::sscanf(received[i].c_str() + start, "028 w%d %d", &writer, &seq), 2);
      EXPECT_EQ(seq, next[writer]++) << "writer " << writer;
      start = end + 2;
      ++lines;
    }
    EXPECT_EQ(lines, kThreads * kRounds * 3);
  }
}

}  // namespace
}  // namespace korvane
