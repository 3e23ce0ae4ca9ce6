// Hostile and broken clients against the real daemon: the server must keep serving everyone else,
// stay within bounded memory and descriptors, and never crash or spin. Every load loop below is
// bounded in count and in time; all traffic is on 127.0.0.1.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "process_probe.h"
#include "support/daemon.h"
#include "support/line_client.h"

namespace korvane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

class HostileTest : public ::testing::Test {
 protected:
  void StartDaemon(std::string_view config = "") {
    ASSERT_EQ(daemon.Start(config), 0);
    ASSERT_TRUE(daemon.Alive());
    baselineFds = SettledFdCount(daemon.pid());
  }
  // Every connection the test opened has gone: the daemon holds no more descriptors than before.
  void ExpectDescriptorsBack() {
    EXPECT_TRUE(Eventually([&] { return FdCount(daemon.pid()) <= baselineFds; }, seconds(10)))
        << FdCount(daemon.pid()) << " descriptors, " << baselineFds << " at the start";
  }
  // A clean SIGTERM exit; under the sanitizers this also fails on leaks and reports.
  void ExpectCleanStop() { EXPECT_EQ(daemon.Stop(), 0); }

  Daemon daemon;
  long baselineFds = -1;
};

// Nothing but the end of the stream, within the timeout: no line was sent before the close.
bool ClosedSilently(LineClient& client, milliseconds timeout = milliseconds(3000)) {
  if (client.ReadLine(timeout)) return false;
  return client.WaitClosed(milliseconds(1));
}

TEST_F(HostileTest, LineThatNeverEndsIsClosedJustPastTheLimit) {
  StartDaemon();
  // Trickled in small pieces up to the limit: still open, and others are served meanwhile.
  LineClient endless(daemon.port());
  for (int i = 0; i < 64; ++i) {
    endless.Send(std::string(256, 'a'));
    if (i % 16 == 0) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_FALSE(endless.WaitClosed(milliseconds(300)));
  EXPECT_TRUE(FreshAnswerDelay(daemon.port()));
  endless.Send("a");  // byte 16385
  EXPECT_TRUE(ClosedSilently(endless));

  // A CR at the limit may still start the terminator; the LF then ends a line of 16384 bytes.
  LineClient atLimit(daemon.port());
  atLimit.Send(std::string(16384, 'b') + "\r");
  EXPECT_FALSE(atLimit.WaitClosed(milliseconds(300)));
  atLimit.Send("\n");
  EXPECT_EQ(atLimit.ReadLine(), kVersionErrorLine);
  EXPECT_TRUE(atLimit.WaitClosed());
  ExpectDescriptorsBack();
  ExpectCleanStop();
}

TEST_F(HostileTest, NulBytesAndBinaryGarbage) {
  StartDaemon();
  struct Case {
    std::string bytes;
    bool answered;  // the version error comes back (the connection is then closed)
  };
  const std::vector<Case> cases = {
      {std::string("000\0\0\xff\r\n", 8) + "x\r\n", true},  // 000 with anything after it is ignored
      {std::string("\0\0\0\r\n", 5), true},
      {std::string("12\0 hello\r\n", 11), true},
      {std::string("0\0" "0\r\n", 5), true},
      {"\xff\xfe\xfd\r\n", true},
      {std::string(20000, '\0'), false},  // over the limit: closed without a word
  };
  for (const Case& c : cases) {
    LineClient client(daemon.port());
    client.Send(c.bytes);
    if (c.answered) {
      EXPECT_EQ(client.ReadLine(), kVersionErrorLine);
      EXPECT_TRUE(client.WaitClosed());
    } else {
      EXPECT_TRUE(ClosedSilently(client));
    }
  }

  // Random bytes in random lines, none starting with a login: whatever arrives, the server sends at
  // most the one version error line and nothing else, and goes on serving.
  std::mt19937 random(7);
  for (int round = 0; round < 100; ++round) {
    LineClient client(daemon.port());
    std::string stream;
    const int lines = 1 + static_cast<int>(random() % 20);
    for (int i = 0; i < lines; ++i) {
      std::string line(random() % 300, '\0');
      for (char& ch : line) ch = static_cast<char>(random());
      if (line.starts_with("112")) line[0] = 'x';
      stream += line + (random() % 4 ? "\r\n" : "\n");
    }
    stream += "x\r\n";  // ends it for sure if nothing before did
    client.Send(stream);
    const auto lines0 = client.ReadAvailable(milliseconds(200));
    ASSERT_LE(lines0.size(), 1u) << round;
    if (!lines0.empty()) EXPECT_EQ(lines0[0], kVersionErrorLine) << round;
    EXPECT_TRUE(client.WaitClosed()) << round;
  }
  EXPECT_TRUE(FreshAnswerDelay(daemon.port()));
  ExpectDescriptorsBack();
  ExpectCleanStop();
}

TEST_F(HostileTest, ThousandsOfIdleConnections) {
  constexpr int kIdle = 3000;
  if (!RaiseFileLimit(kIdle + 200)) GTEST_SKIP() << "descriptor limit too low for this test";
  StartDaemon();
  std::vector<LineClient> idle;
  idle.reserve(kIdle);
  const auto deadline = Clock::now() + seconds(60);
  while (static_cast<int>(idle.size()) < kIdle && Clock::now() < deadline) {
    LineClient client;
    ASSERT_TRUE(client.Connect(daemon.port())) << idle.size();
    idle.push_back(std::move(client));
    // A short pause now and then keeps the 15-deep accept queue from overflowing, which would
    // cost a one-second SYN retry each time.
    if (idle.size() % 8 == 0) std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(static_cast<int>(idle.size()), kIdle);
  EXPECT_TRUE(Eventually([&] { return FdCount(daemon.pid()) >= baselineFds + kIdle; }, seconds(20)));

  milliseconds worst{0};
  for (int i = 0; i < 20; ++i) {
    const auto delay = FreshAnswerDelay(daemon.port());
    ASSERT_TRUE(delay) << i;
    worst = std::max(worst, *delay);
  }
  RecordProperty("worst_answer_ms", static_cast<int>(worst.count()));
  // The idle ones were never dropped: each still answers.
  for (int i = 0; i < kIdle; i += 97) {
    idle[static_cast<std::size_t>(i)].SendLine("x");
    EXPECT_EQ(idle[static_cast<std::size_t>(i)].ReadLine(), kVersionErrorLine) << i;
  }
  idle.clear();
  ExpectDescriptorsBack();
  ExpectCleanStop();
}

TEST_F(HostileTest, DescriptorsRunningOutRefuseOnlyNewConnections) {
  StartDaemon();
  std::vector<LineClient> existing;
  for (int i = 0; i < 10; ++i) existing.emplace_back(daemon.port());
  ASSERT_TRUE(Eventually([&] { return FdCount(daemon.pid()) >= baselineFds + 10; }, seconds(5)));

  // No descriptor left at all: not even the acceptor's spare one can be opened again.
  const long open = FdCount(daemon.pid());
  rlimit old{};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit low{static_cast<rlim_t>(open - 2), old.rlim_max};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<LineClient> refused;
  for (int i = 0; i < 30; ++i) {
    LineClient client;
    if (client.Connect(daemon.port())) refused.push_back(std::move(client));
  }
  const double cpuBefore = CpuSeconds(daemon.pid());
  std::this_thread::sleep_for(seconds(1));
  const double cpuUsed = CpuSeconds(daemon.pid()) - cpuBefore;
  EXPECT_LT(cpuUsed, 0.5) << "the daemon spins while descriptors are out";
  EXPECT_TRUE(daemon.Alive());
  for (int i = 0; i < 5; ++i) {  // existing connections go on
    existing[static_cast<std::size_t>(i)].SendLine("x");
    EXPECT_EQ(existing[static_cast<std::size_t>(i)].ReadLine(), kVersionErrorLine) << i;
  }

  // A few descriptors free again: the waiting connections are served or closed, none hangs.
  rlimit some{static_cast<rlim_t>(open + 4), old.rlim_max};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &some, nullptr), 0);
  for (auto& client : refused) {
    client.SendLine("x");
    const auto line = client.ReadLine(milliseconds(5000));
    if (line) EXPECT_EQ(*line, kVersionErrorLine);
    EXPECT_TRUE(client.WaitClosed(milliseconds(5000)));
  }
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  EXPECT_TRUE(FreshAnswerDelay(daemon.port()));
  existing.clear();
  ExpectDescriptorsBack();
  ExpectCleanStop();
}

TEST_F(HostileTest, StopWhileDescriptorsAreOutAndConnectionsWait) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan's vptr check reads memory through a pipe, so a thread that ends with no descriptor left
  // draws a false report. The spin this guards against is also caught by the test above.
  GTEST_SKIP() << "needs a thread to end with no descriptor left";
#endif
  StartDaemon();
  std::vector<LineClient> existing;
  for (int i = 0; i < 5; ++i) existing.emplace_back(daemon.port());
  ASSERT_TRUE(Eventually([&] { return FdCount(daemon.pid()) >= baselineFds + 5; }, seconds(5)));
  const long open = FdCount(daemon.pid());
  rlimit low{};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &low), 0);
  low.rlim_cur = static_cast<rlim_t>(open - 2);
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<LineClient> waiting;
  for (int i = 0; i < 5; ++i) {
    LineClient client;
    if (client.Connect(daemon.port())) waiting.push_back(std::move(client));
  }
  std::this_thread::sleep_for(milliseconds(200));
  ExpectCleanStop();
  for (auto& client : existing) EXPECT_TRUE(client.WaitClosed());
}

TEST_F(HostileTest, ConnectDisconnectFlood) {
  StartDaemon();
  const long rssBefore = daemon.RssKiB();
  constexpr int kThreads = 4;
  constexpr int kCyclesPerThread = 500;
  std::atomic<int> cycles{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> flooders;
  for (int t = 0; t < kThreads; ++t) {
    flooders.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      const auto deadline = Clock::now() + seconds(20);
      for (int i = 0; i < kCyclesPerThread && !stop && Clock::now() < deadline; ++i) {
        LineClient client;
        if (!client.Connect(daemon.port())) continue;
        switch (random() % 5) {
          case 0: client.Close(); break;
          case 1: client.Reset(); break;
          case 2: client.Send("000\r\n000 x"); client.Close(); break;
          case 3: client.Send("12"); client.Reset(); break;
          case 4: client.SendLine("x"); client.Reset(); break;  // the answer meets a reset
        }
        cycles.fetch_add(1);
      }
    });
  }
  milliseconds worst{0};
  const auto deadline = Clock::now() + seconds(30);
  while (cycles < kThreads * kCyclesPerThread && Clock::now() < deadline) {
    const auto delay = FreshAnswerDelay(daemon.port());
    ASSERT_TRUE(delay) << "the server stopped answering during the flood";
    worst = std::max(worst, *delay);
    std::this_thread::sleep_for(milliseconds(50));
  }
  stop = true;
  for (auto& thread : flooders) thread.join();
  RecordProperty("cycles", cycles.load());
  RecordProperty("worst_answer_ms", static_cast<int>(worst.count()));
  ExpectDescriptorsBack();
  // Nothing per connection is kept once it has gone (generous: allocator caches stay).
  EXPECT_LT(daemon.RssKiB(), rssBefore + 32 * 1024);
  ExpectCleanStop();
}

TEST_F(HostileTest, TermWhileHundredsOfClientsSend) {
  constexpr int kClients = 300;
  if (!RaiseFileLimit(kClients + 200)) GTEST_SKIP() << "descriptor limit too low for this test";
  StartDaemon();
  std::vector<LineClient> clients(kClients);
  for (auto& client : clients) ASSERT_TRUE(client.Connect(daemon.port()));
  std::atomic<int> closedSeen{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      const std::string burst = [] {
        std::string lines;
        for (int i = 0; i < 20; ++i) lines += "000 keep sending " + std::to_string(i) + "\r\n";
        return lines;
      }();
      std::vector<bool> done(kClients, false);
      int left = kClients / 4;
      const auto deadline = Clock::now() + seconds(30);
      while (left > 0 && Clock::now() < deadline) {
        for (int i = t; i < kClients; i += 4) {
          if (done[static_cast<std::size_t>(i)]) continue;
          const int fd = clients[static_cast<std::size_t>(i)].fd();
          char byte;
          const bool ended =
              ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0 ||
              (::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
               errno != EAGAIN);
          if (ended) {
            done[static_cast<std::size_t>(i)] = true;
            --left;
            closedSeen.fetch_add(1);
          }
        }
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(500));
  const auto start = Clock::now();
  ExpectCleanStop();
  RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<milliseconds>(
                                                  Clock::now() - start).count()));
  for (auto& thread : senders) thread.join();
  EXPECT_EQ(closedSeen.load(), kClients);
}

}  // namespace
}  // namespace korvane::testing
