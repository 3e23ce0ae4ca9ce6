// A batch that holds many of another loop's connections hands their sends to that loop: the
// lines still arrive whole, once, and in each writer's order, mixed with lines written directly.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/connection.h"
#include "net/tcp_server.h"
#include "support/collecting_handlers.h"
#include "support/sockets.h"

namespace korvane {
namespace {

using Collect = testing::CollectingHandlers;

TEST(BatchHandOff, AnotherLoopSendsWhatABigBatchGathered) {
  constexpr int kConns = 2 * static_cast<int>(kHandOffConnections);
  constexpr int kWriters = 3;
  constexpr int kRounds = 200;
  Collect handlers;
  EventLoop home(handlers);  // never started: only the identity of the writers' own loop
  EventLoop owner(handlers);
  owner.Start();
  std::vector<int> peers;
  for (int i = 0; i < kConns; ++i) {
    const testing::SocketPair fds = testing::MakeSocketPair(4 << 20);
    owner.Adopt(fds.first, "127.0.0.1");
    peers.push_back(fds.second);
  }
  const auto conns = handlers.WaitFor(kConns);
  ASSERT_EQ(conns.size(), static_cast<std::size_t>(kConns));

  std::vector<std::thread> writers;
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int seq = 0; seq < kRounds; ++seq) {
        const std::string line = "028 w" + std::to_string(t) + " " + std::to_string(seq) +
                                 std::string(static_cast<std::size_t>(seq % 40), 'x') + "\r\n";
        if (t == 0 && seq % 3 == 0) {
          for (auto& conn : conns) ASSERT_TRUE(conn->Write(line));  // no batch: a worker
          continue;
        }
        WriteBatch batch(&home);  // one pass of another loop reaching every connection
        for (auto& conn : conns) ASSERT_TRUE(batch.Write(*conn, line));
      }
    });
  }
  for (auto& w : writers) w.join();

  const std::size_t perWriter = [&] {
    std::size_t bytes = 0;
    for (int seq = 0; seq < kRounds; ++seq) bytes += 9 + std::to_string(seq).size() + seq % 40;  // "028 wT " and CR LF
    return bytes;
  }();
  for (int i = 0; i < kConns; ++i) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buffer[65536];
    while (received.size() < kWriters * perWriter && std::chrono::steady_clock::now() < deadline) {
      const ssize_t n = ::recv(peers[i], buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    std::map<int, int> next;
    int lines = 0;
    for (std::size_t start = 0; start < received.size();) {
      const auto end = received.find("\r\n", start);
      ASSERT_NE(end, std::string::npos) << "connection " << i;
      int writer = -1, seq = -1;
      ASSERT_EQ(std::sscanf(received.c_str() + start, "028 w%d %d", &writer, &seq), 2);
      ASSERT_EQ(seq, next[writer]++) << "connection " << i << " writer " << writer;
      start = end + 2;
      ++lines;
    }
    EXPECT_EQ(lines, kWriters * kRounds) << "connection " << i;
  }
  handlers.Clear();
  owner.Join();
  for (int fd : peers) ::close(fd);
}

// Lines "A" and "B" hold the loop inside their handling until the test lets them go.
class Gate : public Collect {
 public:
  void OnLine(Connection&, std::string_view line, const LineSink&) override {
    std::unique_lock lock(mutex_);
    entered_ = std::string(line);
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ == line; });
  }
  bool WaitEntered(const std::string& line) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ == line; });
  }
  void Release(const std::string& line) {
    std::lock_guard lock(mutex_);
    released_ = line;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string entered_, released_;
};

// A hand-off that lands while the owning loop is busy with a pass that was itself woken for an
// earlier hand-off is sent at once, not after the loop's idle wait.
TEST(BatchHandOff, ASendHandedOverDuringABusyPassIsNotLeftForTheIdleWait) {
  constexpr std::size_t kConns = kHandOffConnections;
  Gate handlers;
  EventLoop home(handlers);  // never started: only the identity of the writers' own loop
  EventLoop owner(handlers);
  owner.Start();
  const testing::SocketPair chatty = testing::MakeSocketPair();
  owner.Adopt(chatty.first, "127.0.0.1");
  ASSERT_EQ(handlers.WaitFor(1).size(), 1u);
  std::vector<int> peers;
  for (std::size_t i = 0; i < kConns; ++i) {
    const testing::SocketPair fds = testing::MakeSocketPair();
    owner.Adopt(fds.first, "127.0.0.1");
    peers.push_back(fds.second);
  }
  const auto conns = handlers.WaitFor(1 + kConns);
  ASSERT_EQ(conns.size(), 1 + kConns);
  const auto handOff = [&](std::string_view line) {
    WriteBatch batch(&home);  // sent by the owner when the batch ends
    for (std::size_t i = 1; i < conns.size(); ++i) ASSERT_TRUE(batch.Write(*conns[i], line));
  };
  const auto send = [&](std::string_view line) {
    ASSERT_EQ(::send(chatty.second, line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
  };
  send("A\r\n");
  ASSERT_TRUE(handlers.WaitEntered("A"));
  // While A is handled: B arrives, then a hand-off wakes the loop; the next pass has both.
  send("B\r\n");
  handOff("one\r\n");
  handlers.Release("A");
  ASSERT_TRUE(handlers.WaitEntered("B"));
  handOff("two\r\n");  // after that pass took the first hand-off, before it is over
  const auto posted = std::chrono::steady_clock::now();
  handlers.Release("B");
  std::vector<std::string> received(peers.size());
  bool all = false;
  while (!all && std::chrono::steady_clock::now() - posted < std::chrono::seconds(5)) {
    all = true;
    for (std::size_t i = 0; i < peers.size(); ++i) {
      received[i] += testing::ReadNow(peers[i]);
      all = all && received[i] == "one\r\ntwo\r\n";
    }
    if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto waited = std::chrono::steady_clock::now() - posted;
  EXPECT_TRUE(all);
  // Without a wake-up the second hand-off waits out the loop's 250 ms idle wait.
  EXPECT_LT(waited, std::chrono::milliseconds(200))
      << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  handlers.Clear();
  owner.Join();
  for (int fd : peers) ::close(fd);
  ::close(chatty.second);
}

}  // namespace
}  // namespace korvane
