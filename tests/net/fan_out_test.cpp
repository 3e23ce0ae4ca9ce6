// One line to many connections through the one door: a loop's share of many recipients is kept
// once in that loop, which writes it to its own; a few go through the sink like any write. Either
// way each connection's lines keep the order written, a later direct line never overtakes a
// fan-out's, gone recipients are skipped, and what reaches others counts against the sender.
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
#include "net/line_sink.h"
#include "support/collecting_handlers.h"
#include "support/sockets.h"

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMany = static_cast<int>(kHandOffConnections) + 8;  // a share its loop takes
constexpr int kFew = static_cast<int>(kHandOffConnections) - 1;   // written through the sink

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

// A loop whose handling of "hold" waits until the test lets it go (nothing of the loop's own runs
// meanwhile), and whose other lines take a while each, to keep it busy.
class Handlers : public testing::CollectingHandlers {
 public:
  void OnLine(Connection&, std::string_view line, const LineSink&) override {
    handled.fetch_add(1);
    std::unique_lock lock(mutex_);
    if (line != "hold") {
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      return;
    }
    const int mine = ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= mine; });
  }
  bool WaitEntered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ > released_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = entered_;
    changed_.notify_all();
  }
  void Clear() {
    Release();
    CollectingHandlers::Clear();
  }
  std::atomic<int> handled{0};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  int released_ = 0;
};

// A running loop's connections and a handle for each (made once the loop holds them).
struct Fixture {
  testing::RunningLoop<Handlers> running;
  std::vector<PeerHandle> handles;
  explicit Fixture(int count) : running(count, 1 << 20) {
    for (auto& conn : running.conns) handles.emplace_back(*conn);
  }
  std::size_t FanOutTo(const LineSink& out, std::string_view line, Pace pace, int from = 0) {
    FanOut fan(out);
    for (std::size_t i = static_cast<std::size_t>(from); i < handles.size(); ++i) {
      fan.Add(handles[i]);
    }
    return fan.Send(line, pace);
  }
};

// For both sizes of share, both paces and both kinds of caller (a worker's batch, no batch):
// every recipient gets the line, and a line written to one of them afterwards comes after it.
TEST(FanOut, EveryRecipientGetsTheLineAndALaterDirectLineGoesAfterIt) {
  for (const int count : {kFew, kMany}) {
    for (const Pace pace : {Pace::kNow, Pace::kMayWait}) {
      for (const bool batched : {false, true}) {
        SCOPED_TRACE(std::to_string(count) + (pace == Pace::kNow ? " now" : " may wait") +
                     (batched ? " batched" : " direct"));
        Fixture f(count);
        ASSERT_EQ(f.running.conns.size(), static_cast<std::size_t>(count));
        {
          WriteBatch batch;  // a worker's: it has no loop of its own
          const LineSink out = batched ? LineSink(batch) : LineSink();
          EXPECT_EQ(f.FanOutTo(out, "016 a 2\r\n", pace), static_cast<std::size_t>(count));
        }
        ASSERT_TRUE(f.running.conns[0]->Write("028 b hi\r\n"));
        EXPECT_EQ(ReadFor(f.running.peers[0], 19, std::chrono::seconds(5)),
                  "016 a 2\r\n028 b hi\r\n");
        for (int i = 1; i < count; ++i) {
          EXPECT_EQ(ReadFor(f.running.peers[i], 9, std::chrono::seconds(5)), "016 a 2\r\n");
        }
      }
    }
  }
}

// While the loop cannot run, a share of many waits in it: the caller wrote nothing to the
// recipients' own queues, and a direct write to one of them takes the fan-out's line first.
TEST(FanOut, AShareOfManyIsKeptInItsLoopUntilALineThatCannotWait) {
  Fixture f(kMany);
  ASSERT_EQ(f.running.conns.size(), static_cast<std::size_t>(kMany));
  ASSERT_EQ(::send(f.running.peers[0], "hold\r\n", 6, MSG_NOSIGNAL), 6);
  ASSERT_TRUE(f.running.handlers.WaitEntered());
  EXPECT_EQ(f.FanOutTo(LineSink(), "113 a\r\n", Pace::kNow), static_cast<std::size_t>(kMany));
  EXPECT_EQ(f.running.conns[1]->PendingBytes(), 0u);
  EXPECT_EQ(testing::ReadNow(f.running.peers[1]), "");
  ASSERT_TRUE(f.running.conns[1]->Write("028 b hi\r\n"));
  EXPECT_EQ(testing::ReadNow(f.running.peers[1]), "113 a\r\n028 b hi\r\n");
  f.running.handlers.Release();
  EXPECT_EQ(ReadFor(f.running.peers[2], 7, std::chrono::seconds(5)), "113 a\r\n");
}

// Without the send before blocking each round would wait for the loop's next time-out (250 ms).
TEST(FanOut, AnIdleLoopSendsLinesThatMayWaitAtOnce) {
  Fixture f(kMany);
  ASSERT_EQ(f.running.conns.size(), static_cast<std::size_t>(kMany));
  constexpr int kRounds = 10;
  const auto start = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    const std::string line = "113 u" + std::to_string(round) + "\r\n";
    WriteBatch batch;
    f.FanOutTo(LineSink(batch), line, Pace::kMayWait);
    batch.Flush();
    for (int fd : f.running.peers) {
      EXPECT_EQ(ReadFor(fd, line.size(), std::chrono::seconds(10)), line);
    }
  }
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kRounds * 250 * 6 / 10));
}

// One client hands the loop 2 s of lines at once: it never has a reason to block meanwhile, yet
// both paces reach the other connections long before it ran out of lines.
TEST(FanOut, ABusyLoopSendsWithinTheBound) {
  for (const Pace pace : {Pace::kNow, Pace::kMayWait}) {
    Fixture f(kMany);
    ASSERT_EQ(f.running.conns.size(), static_cast<std::size_t>(kMany));
    constexpr int kLines = 10000;
    std::string burst;
    for (int i = 0; i < kLines; ++i) burst += "001\r\n";
    ASSERT_EQ(::send(f.running.peers[0], burst.data(), burst.size(), 0),
              static_cast<ssize_t>(burst.size()));
    while (f.running.handlers.handled.load() == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    f.FanOutTo(LineSink(), "016 a 3\r\n", pace);
    for (int i = 1; i < kMany; ++i) {
      EXPECT_EQ(ReadFor(f.running.peers[i], 9, std::chrono::seconds(10)), "016 a 3\r\n");
    }
    EXPECT_LT(f.running.handlers.handled.load(), kLines);
  }
}

// A recipient gone before the fan-out is left out; what reaches the others counts against the
// sender, who is not counted when among the recipients.
TEST(FanOut, GoneRecipientsAreSkippedAndOnlyOthersAreCounted) {
  for (const int count : {kFew, kMany}) {
    SCOPED_TRACE(count);
    Fixture f(count);
    ASSERT_EQ(f.running.conns.size(), static_cast<std::size_t>(count));
    Connection& self = *f.running.conns[0];
    WriteBatch batch;
    std::size_t others = 0;
    const LineSink out(batch, self, others);
    f.FanOutTo(out, "016 a 1\r\n", Pace::kNow);
    batch.Flush();
    EXPECT_EQ(others, static_cast<std::size_t>(count - 1));
    for (int fd : f.running.peers) EXPECT_EQ(ReadFor(fd, 9, std::chrono::seconds(5)), "016 a 1\r\n");

    // The last one goes; its handle is all that is left of it.
    ::close(f.running.peers.back());
    f.running.peers.back() = -1;
    const std::weak_ptr<Connection> last = f.running.conns.back();
    f.running.conns.pop_back();
    f.running.handlers.Clear();
    for (auto deadline = Clock::now() + std::chrono::seconds(5);
         !last.expired() && Clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(last.expired());
    EXPECT_FALSE(f.handles.back().Live());
    EXPECT_FALSE(f.handles.back().NeverSet());
    EXPECT_TRUE(PeerHandle().NeverSet());
    EXPECT_EQ(f.FanOutTo(LineSink(), "016 a 2\r\n", Pace::kNow, 0), static_cast<std::size_t>(count - 1));
    EXPECT_EQ(ReadFor(f.running.peers[1], 9, std::chrono::seconds(5)), "016 a 2\r\n");
  }
}

}  // namespace
}  // namespace korvane
