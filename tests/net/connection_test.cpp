#include "net/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/write_batch.h"
#include "support/connection_pair.h"

namespace korvane {
namespace {

using Pair = testing::ConnectionPair;

TEST(ConnectionOutput, LinesFromManyThreadsArriveWholeAndInOrder) {
  Pair pair;
  constexpr int kThreads = 4;
  constexpr int kLines = 3000;
  std::atomic<bool> done{false};
  std::string received;
  std::thread reader([&] {
    while (!done.load() || pair.conn->PendingBytes() > 0) {
      pair.conn->Flush();  // what the owning loop does when the socket is writable
      received += pair.ReadNow();
    }
    // Everything is in the socket now; take all of it, not one buffer's worth.
    for (std::string more = pair.ReadNow(); !more.empty(); more = pair.ReadNow()) received += more;
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        const std::string line = "028 w" + std::to_string(t) + " " + std::to_string(i) +
                                 std::string(static_cast<std::size_t>(i % 97), 'x') + "\r\n";
        ASSERT_TRUE(pair.conn->Write(line));
      }
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  reader.join();

  std::map<int, int> next;
  std::size_t start = 0;
  int lines = 0;
  while (start < received.size()) {
    const auto end = received.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = received.substr(start, end - start);
    start = end + 2;
    int writer = -1, seq = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "028 w%d %d", &writer, &seq), 2) << line;
    EXPECT_EQ(seq, next[writer]++) << "writer " << writer;
    ++lines;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(ConnectionOutput, ClientThatNeverReadsIsClosedAtTheHardCap) {
  Pair pair;
  const std::string line(4096, 'a');
  std::size_t accepted = 0;
  while (pair.conn->Write(line)) {
    accepted += line.size();
    ASSERT_LT(accepted, kOutputHardCapBytes * 2) << "never refused";
  }
  EXPECT_FALSE(pair.conn->Connected());
  EXPECT_EQ(pair.conn->PendingBytes(), 0u);  // what it was owed is dropped, not kept
  EXPECT_FALSE(pair.conn->Write("000\r\n"));
}

// Fills the connection's queue past the soft cap (but far below the hard cap) without reading.
void FillPastSoftCap(Pair& pair) {
  const std::string line(4096, 'b');
  for (std::size_t queued = 0; queued < 2 * kOutputSoftCapBytes + (1u << 20);
       queued += line.size()) {
    ASSERT_TRUE(pair.conn->Write(line));
  }
  ASSERT_GT(pair.conn->PendingBytes(), kOutputSoftCapBytes);
}

TEST(ConnectionOutput, SoftCapPausesInputAndDropsAClientThatStaysAbove) {
  Pair pair;
  const auto start = std::chrono::steady_clock::now();
  FillPastSoftCap(pair);
  const auto filled = std::chrono::steady_clock::now();
  EXPECT_TRUE(pair.conn->InputPaused());  // its own commands wait until it reads
  EXPECT_FALSE(pair.conn->CheckSoftCap(start + kSoftCapGrace - std::chrono::seconds(1)));
  EXPECT_TRUE(pair.conn->Connected());
  EXPECT_TRUE(pair.conn->CheckSoftCap(filled + kSoftCapGrace + std::chrono::seconds(1)));
  EXPECT_FALSE(pair.conn->Connected());
  EXPECT_EQ(pair.conn->PendingBytes(), 0u);
}

TEST(ConnectionOutput, SoftCapForgivesAClientThatCatchesUp) {
  Pair pair;
  FillPastSoftCap(pair);
  for (int i = 0; i < 10000 && pair.conn->PendingBytes() > 0; ++i) {
    pair.ReadNow();
    ASSERT_TRUE(pair.conn->Flush());
  }
  ASSERT_EQ(pair.conn->PendingBytes(), 0u);
  EXPECT_FALSE(pair.conn->InputPaused());
  const auto later = std::chrono::steady_clock::now() + kSoftCapGrace + std::chrono::seconds(1);
  EXPECT_FALSE(pair.conn->CheckSoftCap(later));
  EXPECT_TRUE(pair.conn->Connected());
  EXPECT_TRUE(pair.conn->Write("000\r\n"));
}

// The look before each line is cheap while the output stays under the cap; whichever way the
// byte that passes it was queued, the next look pauses the input.
TEST(ConnectionOutput, EveryWayOfQueueingPastTheSoftCapPausesInput) {
  enum class Last { kWrite, kGathered, kShared };
  for (const Last last : {Last::kWrite, Last::kGathered, Last::kShared}) {
    SCOPED_TRACE(static_cast<int>(last));
    Pair pair;
    const int tiny = 4096;
    ::setsockopt(pair.conn->fd(), SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
    // Shared bytes just under the cap: the socket takes a few KiB of them at most.
    ASSERT_TRUE(pair.conn->WriteShared(
        std::make_shared<const std::string>(kOutputSoftCapBytes - 1000, 'a'), 1));
    ASSERT_LE(pair.conn->PendingBytes(), kOutputSoftCapBytes);
    ASSERT_FALSE(pair.conn->InputPaused());
    const std::string line(32u << 10, 'b');  // more than the socket takes now
    switch (last) {
      case Last::kWrite:
        ASSERT_TRUE(pair.conn->Write(line));
        break;
      case Last::kGathered: {
        WriteBatch batch;
        ASSERT_TRUE(batch.Write(*pair.conn, line));
        EXPECT_TRUE(pair.conn->InputPaused());  // before the batch's end sends anything
        break;
      }
      case Last::kShared:
        ASSERT_TRUE(pair.conn->WriteShared(std::make_shared<const std::string>(line), 1));
        break;
    }
    ASSERT_GT(pair.conn->PendingBytes(), kOutputSoftCapBytes);
    EXPECT_TRUE(pair.conn->InputPaused());
  }
}

TEST(ConnectionOutput, OutputHeldAboveTheLagThresholdForTheGraceIsDroppedBelowTheSoftCap) {
  struct Case {
    std::size_t queued;
    bool dropped;
  };
  for (const Case c : {Case{kOutputLagBytes - (32u << 10), false}, Case{kOutputLagBytes + (32u << 10), true}}) {
    SCOPED_TRACE(std::to_string(c.queued) + " bytes queued");
    Pair pair;
    const int tiny = 4096;
    ::setsockopt(pair.conn->fd(), SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
    const std::string line(1024, 'c');
    while (pair.conn->PendingBytes() < c.queued) ASSERT_TRUE(pair.conn->Write(line));
    const auto filled = std::chrono::steady_clock::now();
    EXPECT_FALSE(pair.conn->InputPaused());  // below the soft cap its commands are still read
    EXPECT_FALSE(pair.conn->CheckSoftCap(filled + kSoftCapGrace - std::chrono::seconds(1)));
    EXPECT_EQ(pair.conn->CheckSoftCap(filled + kSoftCapGrace + std::chrono::seconds(1)), c.dropped);
    EXPECT_EQ(pair.conn->Connected(), !c.dropped);
  }
}

// Reads `bytes` from the peer, letting the connection send more as room appears.
void TakeFromPeer(Pair& pair, std::size_t bytes) {
  char buffer[4096];
  std::size_t taken = 0;
  for (int i = 0; i < 100000 && taken < bytes; ++i) {
    const ssize_t n =
        ::recv(pair.peer, buffer, std::min(sizeof buffer, bytes - taken), MSG_DONTWAIT);
    if (n > 0) taken += static_cast<std::size_t>(n);
    ASSERT_TRUE(pair.conn->Flush());
  }
  ASSERT_EQ(taken, bytes);
  ASSERT_TRUE(pair.conn->Flush());
}

// The grace judges progress: a client that keeps reading, however slowly, while its queue stays
// far above the threshold gets grace after grace; once it stops, the next grace drops it.
TEST(ConnectionOutput, TheLagRuleDropsAClientThatStopsReadingNotOneThatReadsSlowly) {
  struct Case {
    std::size_t takenInFirstGrace;
    bool droppedAfterIt;
  };
  const std::size_t slack = 16u << 10;  // what the socket pair holds besides what was read
  const Case cases[] = {{0, true},
                        {kLagProgressBytes - slack, true},
                        {kLagProgressBytes + slack, false},
                        {4 * kLagProgressBytes, false}};
  for (const bool shared : {false, true}) {
    for (const Case c : cases) {
      SCOPED_TRACE(std::to_string(c.takenInFirstGrace) + " bytes read in the first grace of " +
                   (shared ? "shared bytes" : "lines"));
      Pair pair(4096);
      if (shared) {
        ASSERT_TRUE(pair.conn->WriteShared(
            std::make_shared<const std::string>(kOutputSoftCapBytes, 's'), 1));
      } else {
        const std::string line(1024, 'c');
        while (pair.conn->PendingBytes() < kOutputSoftCapBytes) ASSERT_TRUE(pair.conn->Write(line));
      }
      const auto filled = std::chrono::steady_clock::now();
      TakeFromPeer(pair, c.takenInFirstGrace);
      ASSERT_GT(pair.conn->PendingBytes(), kOutputLagBytes);
      const auto graceOver = filled + kSoftCapGrace + std::chrono::seconds(1);
      EXPECT_EQ(pair.conn->CheckSoftCap(graceOver), c.droppedAfterIt);
      EXPECT_EQ(pair.conn->Connected(), !c.droppedAfterIt);
      if (c.droppedAfterIt) continue;
      // A new grace from graceOver: still reading keeps it, then silence ends it.
      const auto secondOver = graceOver + kSoftCapGrace + std::chrono::seconds(1);
      TakeFromPeer(pair, kLagProgressBytes + slack);
      EXPECT_FALSE(pair.conn->CheckSoftCap(secondOver));
      EXPECT_FALSE(pair.conn->CheckSoftCap(secondOver + kSoftCapGrace - std::chrono::seconds(1)));
      EXPECT_TRUE(pair.conn->CheckSoftCap(secondOver + kSoftCapGrace + std::chrono::seconds(1)));
      EXPECT_FALSE(pair.conn->Connected());
    }
  }
}

TEST(ConnectionOutput, DisconnectStillDeliversWhatWasQueued) {
  Pair pair;
  ASSERT_TRUE(pair.conn->Write("510\r\n"));
  pair.conn->Disconnect();
  EXPECT_FALSE(pair.conn->Connected());
  EXPECT_FALSE(pair.conn->Write("000\r\n"));
  EXPECT_EQ(pair.ReadNow(), "510\r\n<eof>");  // end of stream follows
}

}  // namespace
}  // namespace korvane
