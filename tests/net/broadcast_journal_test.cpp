// A loop's broadcast journal keeps a line once for the connections it names; each takes its lines
// before any other write to it, and a slot that changed hands never passes a line on.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/broadcast_journal.h"
#include "net/connection.h"
#include "net/event_loop.h"
#include "net/write_batch.h"
#include "support/collecting_handlers.h"
#include "support/sockets.h"

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

std::pair<uint32_t, uint32_t> Named(const JournalId& id) { return {id.slot, id.generation}; }

std::vector<std::string> LinesFor(BroadcastJournal& journal, const JournalId& id, uint64_t& seen) {
  std::vector<std::string> lines;
  seen = journal.CatchUp(id.slot, seen, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

using Lines = std::vector<std::string>;

TEST(BroadcastJournal, NamesOnlyTheConnectionsItWasFor) {
  BroadcastJournal journal;
  auto [a, seenA] = journal.Join(nullptr);
  auto [b, seenB] = journal.Join(nullptr);
  EXPECT_TRUE(journal.Publish("x", {Named(a)}));  // the first: the loop is to be woken
  EXPECT_FALSE(journal.Publish("y", {Named(a), Named(b)}));
  EXPECT_EQ(LinesFor(journal, a, seenA), (Lines{"x", "y"}));
  EXPECT_EQ(LinesFor(journal, b, seenB), (Lines{"y"}));
  EXPECT_EQ(LinesFor(journal, a, seenA), Lines{});  // taken once

  // a leaves and its slot goes to c: a line still naming a is for nobody, and c starts after
  // everything published before it came.
  journal.Leave(a.slot);
  auto [c, seenC] = journal.Join(nullptr);
  ASSERT_EQ(c.slot, a.slot);
  EXPECT_NE(c.generation, a.generation);
  EXPECT_FALSE(journal.Publish("for a", {Named(a)}));
  EXPECT_FALSE(journal.Publish("for c", {Named(c)}));  // lines wait already: no second wake-up
  EXPECT_EQ(LinesFor(journal, c, seenC), (Lines{"for c"}));

  // The loop takes the slots with lines waiting, and the lines go once all are taken.
  std::vector<uint64_t> slots;
  const uint64_t upTo = journal.TakePending(slots);
  EXPECT_FALSE(journal.HasPending());
  ASSERT_FALSE(slots.empty());
  EXPECT_EQ(slots[0], (uint64_t{1} << a.slot) | (uint64_t{1} << b.slot));
  EXPECT_TRUE(journal.Publish("later", {Named(b)}));
  journal.Trim(upTo);
  EXPECT_EQ(LinesFor(journal, b, seenB), (Lines{"later"}));
}

// A started loop whose handling of each line "hold" waits until the test lets it go: nothing of
// the loop's own runs meanwhile.
class Holding : public testing::CollectingHandlers {
 public:
  void OnLine(Connection&, std::string_view line, const LineSink&) override {
    std::unique_lock lock(mutex_);
    if (line != "hold") return;
    const int mine = ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= mine; });
  }
  // Until the loop is inside the next hold.
  bool WaitEntered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ > released_; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = entered_;
    changed_.notify_all();
  }
  // At the end of a test: a loop still held would never end.
  void Clear() {
    Release();
    CollectingHandlers::Clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0;
  int released_ = 0;
};

std::string ReadFor(int fd, std::size_t want, std::chrono::milliseconds limit) {
  std::string received;
  const auto deadline = Clock::now() + limit;
  while (received.size() < want && Clock::now() < deadline) {
    received += testing::ReadNow(fd);
    if (received.size() < want) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return received;
}

using LoopWithConns = testing::RunningLoop<Holding>;

TEST(BroadcastJournal, ALineWrittenAfterABroadcastGoesAfterIt) {
  LoopWithConns t(2);
  ASSERT_EQ(t.conns.size(), 2u);
  Connection& busy = *t.conns[0];
  Connection& target = *t.conns[1];
  const int peer = t.peers[1];
  ASSERT_EQ(::send(t.peers[0], "hold\r\n", 6, MSG_NOSIGNAL), 6);
  ASSERT_TRUE(t.handlers.WaitEntered());  // the loop cannot send what waits in its journal

  t.loop.PublishBroadcast("113 a\r\n", {Named(target.journalId())}, false);
  ASSERT_TRUE(target.Write("028 b\r\n"));
  EXPECT_EQ(ReadFor(peer, 14, std::chrono::seconds(2)), "113 a\r\n028 b\r\n");

  // A disconnect still sends what was broadcast before it.
  t.loop.PublishBroadcast("113 c\r\n", {Named(target.journalId())}, false);
  target.Disconnect();
  t.handlers.Release();
  bool eof = false;
  std::string rest;
  for (auto deadline = Clock::now() + std::chrono::seconds(5); !eof && Clock::now() < deadline;) {
    rest += testing::ReadNow(peer, &eof);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(rest, "113 c\r\n");
  EXPECT_TRUE(eof);
  (void)busy;
}

// A client that reads nothing while broadcasts pile up in the journal is closed by the hard cap
// when they reach its queue, as it would be had they been written to it one by one.
TEST(BroadcastJournal, LinesThatWouldPassTheHardCapCloseTheConnection) {
  LoopWithConns t(2);
  ASSERT_EQ(t.conns.size(), 2u);
  Connection& target = *t.conns[1];
  ASSERT_EQ(::send(t.peers[0], "hold\r\n", 6, MSG_NOSIGNAL), 6);
  ASSERT_TRUE(t.handlers.WaitEntered());
  const std::string big(1u << 20, 'x');
  for (std::size_t sent = 0; sent <= kOutputHardCapBytes; sent += big.size()) {
    t.loop.PublishBroadcast(big, {Named(target.journalId())}, false);
  }
  t.handlers.Release();  // the loop takes them into the queue to send them
  for (auto deadline = Clock::now() + std::chrono::seconds(2);
       target.Connected() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(target.Connected());
  EXPECT_EQ(target.OwnedPendingBytes(), 0u);  // what it was owed is dropped with it
  EXPECT_FALSE(target.Write("028 b\r\n"));
}

// Lines that reach a non-reader only through the journal start the lag's clock as written ones do.
TEST(BroadcastJournal, ANonReaderOwedOnlyJournalLinesIsDroppedAfterTheGrace) {
  LoopWithConns t(2);
  ASSERT_EQ(t.conns.size(), 2u);
  Connection& target = *t.conns[1];
  const std::string line(64u << 10, 'x');
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < 2 * kOutputLagBytes + (4u << 20); sent += line.size()) {
    t.loop.PublishBroadcast(line, {Named(target.journalId())}, false);
  }
  for (auto deadline = Clock::now() + std::chrono::seconds(2);
       target.PendingBytes() <= kOutputLagBytes && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(target.PendingBytes(), kOutputLagBytes);
  EXPECT_FALSE(target.CheckSoftCap(start + kSoftCapGrace - std::chrono::seconds(1)));
  EXPECT_TRUE(target.CheckSoftCap(Clock::now() + kSoftCapGrace + std::chrono::seconds(1)));
  EXPECT_FALSE(target.Connected());
}

// Broadcasts that follow each other closely wait for one another; the first after a pause goes at
// once. Each round makes a burst (eight lines for one send) and then, after a pause, times one
// broadcast: held for the burst's wait it would take 20 ms every round.
TEST(BroadcastJournal, AfterAPauseTheFirstBroadcastIsNotHeldForABurst) {
  LoopWithConns t(2);
  ASSERT_EQ(t.conns.size(), 2u);
  const JournalId target = t.conns[1]->journalId();
  const int peer = t.peers[1];
  auto fastest = std::chrono::steady_clock::duration::max();
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(::send(t.peers[0], "hold\r\n", 6, MSG_NOSIGNAL), 6);
    ASSERT_TRUE(t.handlers.WaitEntered());
    for (int i = 0; i < 8; ++i) t.loop.PublishBroadcast("113 burst\r\n", {Named(target)}, false);
    t.handlers.Release();
    ASSERT_EQ(ReadFor(peer, 8 * 11, std::chrono::seconds(2)).size(), 8u * 11);
    std::this_thread::sleep_for(kJournalBurstGap * 6);
    const auto published = Clock::now();
    t.loop.PublishBroadcast("113 alone\r\n", {Named(target)}, false);
    ASSERT_EQ(ReadFor(peer, 11, std::chrono::seconds(2)), "113 alone\r\n");
    fastest = std::min(fastest, Clock::now() - published);
  }
  EXPECT_LT(fastest, kDeferMaxAge / 2);
}

TEST(BroadcastJournal, AnIdleLoopSendsAtOnceAndAReusedSlotGetsNothingOfTheOneBefore) {
  LoopWithConns t(1);
  ASSERT_EQ(t.conns.size(), 1u);
  const JournalId before = t.conns[0]->journalId();
  ASSERT_EQ(before.loop, &t.loop);

  const auto published = Clock::now();
  t.loop.PublishBroadcast("113 a\r\n", {Named(before)}, false);
  EXPECT_EQ(ReadFor(t.peers[0], 7, std::chrono::seconds(2)), "113 a\r\n");
  // Well before the loop's idle wait (250 ms) would have ended on its own.
  EXPECT_LT(Clock::now() - published, std::chrono::milliseconds(200));

  // The first connection goes; the next one takes its slot.
  ::close(t.peers[0]);
  t.peers[0] = -1;
  for (auto deadline = Clock::now() + std::chrono::seconds(5);
       t.loop.ConnectionCount() != 0 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(t.loop.ConnectionCount(), 0u);
  t.handlers.Clear();
  const testing::SocketPair fds = testing::MakeSocketPair();
  t.loop.Adopt(fds.first, "127.0.0.1");
  t.peers.push_back(fds.second);
  const auto next = t.handlers.WaitFor(1);
  ASSERT_EQ(next.size(), 1u);
  const JournalId after = next[0]->journalId();
  ASSERT_EQ(after.slot, before.slot);

  t.loop.PublishBroadcast("113 not yours\r\n", {Named(before)}, false);
  t.loop.PublishBroadcast("113 yours\r\n", {Named(after)}, false);
  EXPECT_EQ(ReadFor(fds.second, 11, std::chrono::seconds(2)), "113 yours\r\n");
}

}  // namespace
}  // namespace korvane
