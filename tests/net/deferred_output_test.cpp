// Output that may wait (a broadcast to many connections of one loop) waits in the loop that owns
// the connections and goes out when that loop is about to block, after kDeferMaxAge while it stays
// busy, past kDeferBytes, or with the next line that cannot wait, always in the order written.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "net/event_loop.h"
#include "net/write_batch.h"
#include "support/collecting_handlers.h"
#include "support/sockets.h"

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConns = static_cast<int>(kHandOffConnections) + 8;  // enough to wait in the loop

// Reads until `want` bytes came or the time is up.
std::string ReadFor(int fd, std::size_t want, std::chrono::milliseconds limit) {
  std::string received;
  const auto deadline = Clock::now() + limit;
  char buffer[65536];
  while (received.size() < want && Clock::now() < deadline) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      received.append(buffer, static_cast<std::size_t>(n));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return received;
}

// Connections of a loop that is never started: nothing of theirs goes out unless a write or a
// batch sends it, so whatever a loop would have had to send stays unsent.
struct IdleLoopConns {
  struct NoHandlers : ConnectionHandlers {
    void OnConnect(Connection&, const LineSink&) override {}
    void OnLine(Connection&, std::string_view, const LineSink&) override {}
    void OnDisconnect(Connection&, const LineSink&) override {}
  } handlers;
  EventLoop loop{handlers};
  std::vector<std::shared_ptr<Connection>> conns;
  std::vector<int> peers;
  explicit IdleLoopConns(int count) {
    for (int i = 0; i < count; ++i) {
      const testing::SocketPair fds = testing::MakeSocketPair(1 << 20);
      conns.push_back(std::make_shared<Connection>(fds.first, "127.0.0.1"));
      conns.back()->AttachLoop(&loop);
      peers.push_back(fds.second);
    }
  }
  ~IdleLoopConns() {
    for (int fd : peers) ::close(fd);
  }
};

TEST(DeferredOutput, WaitsInItsLoopUntilALineThatCannotWaitOrTheByteBound) {
  IdleLoopConns idle(kConns);
  {
    WriteBatch batch;  // a worker's: the connections' loop is another
    for (auto& conn : idle.conns) ASSERT_TRUE(batch.WriteDeferred(*conn, "113 a\r\n"));
  }
  // Handed to the loop, which never runs: nothing went out.
  EXPECT_EQ(testing::ReadNow(idle.peers[0]), "");
  EXPECT_EQ(idle.conns[0]->PendingBytes(), 7u);

  // A line that cannot wait takes what waited before it, in order, on that connection only.
  ASSERT_TRUE(idle.conns[0]->Write("028 b hi\r\n"));
  EXPECT_EQ(testing::ReadNow(idle.peers[0]), "113 a\r\n028 b hi\r\n");
  {
    WriteBatch batch;
    ASSERT_TRUE(batch.Write(*idle.conns[1], "028 c yo\r\n"));  // gathered: sent at the batch's end
  }
  EXPECT_EQ(testing::ReadNow(idle.peers[1]), "113 a\r\n028 c yo\r\n");
  EXPECT_EQ(testing::ReadNow(idle.peers[2]), "");

  // Past kDeferBytes a connection's waiting output goes out at once.
  const std::string line(100, 'x');
  const std::size_t lines = kDeferBytes / (line.size() + 2) + 1;
  std::string expected = "113 a\r\n";
  {
    WriteBatch batch;
    for (std::size_t i = 0; i < lines; ++i) {
      ASSERT_TRUE(batch.WriteDeferred(*idle.conns[2], line + "\r\n"));
      expected += line + "\r\n";
    }
  }
  EXPECT_EQ(testing::ReadNow(idle.peers[2]), expected);
}

TEST(DeferredOutput, AFewRecipientsOfALoopAreSentAtTheBatchEnd) {
  IdleLoopConns idle(static_cast<int>(kHandOffConnections) - 1);
  {
    WriteBatch batch;
    for (auto& conn : idle.conns) ASSERT_TRUE(batch.WriteDeferred(*conn, "016 a 2\r\n"));
  }
  // Not worth waiting for: the loop (which never runs) was not needed.
  for (int fd : idle.peers) EXPECT_EQ(testing::ReadNow(fd), "016 a 2\r\n");
}

// A loop whose handler can be made slow, to keep the loop busy.
class Busy : public testing::CollectingHandlers {
 public:
  void OnLine(Connection&, std::string_view, const LineSink&) override {
    handled.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::atomic<int> handled{0};
};

using RunningLoop = testing::RunningLoop<Busy>;

TEST(DeferredOutput, AnIdleLoopSendsItAtOnce) {
  RunningLoop running(kConns, 1 << 20);
  ASSERT_EQ(running.conns.size(), static_cast<std::size_t>(kConns));
  // Without the send before blocking each round would wait for the loop's next time-out (250 ms).
  constexpr int kRounds = 10;
  const auto start = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    const std::string line = "113 u" + std::to_string(round) + "\r\n";
    {
      WriteBatch batch;
      for (auto& conn : running.conns) ASSERT_TRUE(batch.WriteDeferred(*conn, line));
    }
    for (int fd : running.peers) {
      EXPECT_EQ(ReadFor(fd, line.size(), std::chrono::seconds(10)), line);
    }
  }
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kRounds * 250 * 6 / 10));
}

TEST(DeferredOutput, ABusyLoopSendsItWithinTheBound) {
  RunningLoop running(kConns, 1 << 20);
  ASSERT_EQ(running.conns.size(), static_cast<std::size_t>(kConns));
  // One client hands the loop 2 s of lines at once: it never has a reason to block meanwhile.
  constexpr int kLines = 10000;
  std::string burst;
  for (int i = 0; i < kLines; ++i) burst += "001\r\n";
  ASSERT_EQ(::send(running.peers[0], burst.data(), burst.size(), 0),
            static_cast<ssize_t>(burst.size()));
  while (running.handlers.handled.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    WriteBatch batch;
    for (auto& conn : running.conns) ASSERT_TRUE(batch.WriteDeferred(*conn, "016 a 3\r\n"));
  }
  for (int i = 1; i < kConns; ++i) {
    EXPECT_EQ(ReadFor(running.peers[i], 9, std::chrono::seconds(10)), "016 a 3\r\n");
  }
  // Long before the loop ran out of lines.
  EXPECT_LT(running.handlers.handled.load(), kLines);
}

}  // namespace
}  // namespace korvane
