// A quiet group runs every loop on one thread; a busy one or a fan-out spreads them out, a quiet
// one gathers them again, and no line is lost or reordered while a loop changes hands.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/connection.h"
#include "net/loop_group.h"
#include "net/line_sink.h"
#include "support/collecting_handlers.h"
#include "support/sockets.h"
#include "support/wait_until.h"

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Echoes every line, notes the thread that handled it, and can make each line cost some CPU.
class EchoHandlers : public testing::CollectingHandlers {
 public:
  void OnLine(Connection& conn, std::string_view line, const LineSink& out) override {
    {
      std::lock_guard lock(threadsMutex_);
      threads_[conn.loop()].insert(std::this_thread::get_id());
    }
    const auto cost = std::chrono::microseconds(costUs.load());
    for (const auto until = Clock::now() + cost; Clock::now() < until;) {
    }
    out.Write(conn, std::string(line) + "\r\n");
  }
  // The threads that handled lines, since the last call.
  std::set<std::thread::id> TakeThreads() {
    std::set<std::thread::id> all;
    for (auto& [loop, ids] : TakeThreadsByLoop()) all.insert(ids.begin(), ids.end());
    return all;
  }
  // The threads that handled each loop's lines, since the last call.
  std::map<const EventLoop*, std::set<std::thread::id>> TakeThreadsByLoop() {
    std::lock_guard lock(threadsMutex_);
    return std::exchange(threads_, {});
  }
  std::atomic<int> costUs{0};

 private:
  std::mutex threadsMutex_;
  std::map<const EventLoop*, std::set<std::thread::id>> threads_;
};

void Send(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Reads until `count` lines came (or 10 s passed), keeping what follows them.
std::vector<std::string> ReadLines(int fd, std::size_t count, std::string& rest) {
  std::vector<std::string> lines;
  const auto deadline = Clock::now() + 10s;
  while (lines.size() < count && Clock::now() < deadline) {
    for (std::size_t end; lines.size() < count && (end = rest.find("\r\n")) != std::string::npos;) {
      lines.push_back(rest.substr(0, end));
      rest.erase(0, end + 2);
    }
    if (lines.size() >= count) break;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) break;
    if (n > 0) rest.append(buffer, static_cast<std::size_t>(n));
  }
  return lines;
}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
  return korvane::testing::WaitUntil(pred, limit, 2ms);
}

LoopGroupTuning Tuned(std::chrono::milliseconds spreadWindow, double spreadBusy,
                      std::chrono::milliseconds gatherWindow, double gatherBusy) {
  LoopGroupTuning tuning;
  tuning.spreadWindow = spreadWindow;
  tuning.spreadBusy = spreadBusy;
  tuning.gatherWindow = gatherWindow;
  tuning.gatherBusy = gatherBusy;
  return tuning;
}

// A started group holding `perLoop` connections in each of its loops (adopted in turn).
struct RunningGroup {
  EchoHandlers handlers;
  LoopGroup group;
  std::vector<std::shared_ptr<Connection>> conns;
  std::vector<int> peers;
  RunningGroup(int loops, int perLoop, LoopGroupTuning tuning)
      : group(handlers, loops, nullptr, tuning) {
    group.Start();
    for (int i = 0; i < loops * perLoop; ++i) {
      const testing::SocketPair fds = testing::MakeSocketPair();
      group.loop(static_cast<std::size_t>(i % loops)).Adopt(fds.first, "127.0.0.1");
      peers.push_back(fds.second);
    }
    conns = handlers.WaitFor(peers.size());
  }
  ~RunningGroup() {
    conns.clear();
    handlers.Clear();
    group.Join();
    for (int fd : peers) ::close(fd);
  }
  // Each peer sends one line and reads its echo.
  void RoundOfEchoes(const std::string& tag) {
    for (std::size_t i = 0; i < peers.size(); ++i) Send(peers[i], tag + std::to_string(i) + "\r\n");
    for (std::size_t i = 0; i < peers.size(); ++i) {
      std::string rest;
      EXPECT_EQ(ReadLines(peers[i], 1, rest), std::vector<std::string>{tag + std::to_string(i)});
    }
  }
};

TEST(LoopGroup, AQuietGroupRunsEveryLoopOnOneThreadABusyOneSpreadsAndGathersAgain) {
  RunningGroup g(4, 2, Tuned(20ms, 0.5, 100ms, 0.3));
  EXPECT_EQ(g.group.GatheredCount(), 4u);
  g.RoundOfEchoes("quiet");
  EXPECT_EQ(g.handlers.TakeThreads().size(), 1u);
  EXPECT_EQ(g.group.Spreads(), 0u);

  // Every line costs 2 ms: one thread cannot keep up with all of them.
  g.handlers.costUs = 2000;
  const auto until = Clock::now() + 3s;
  while (g.group.Spreads() == 0 && Clock::now() < until) g.RoundOfEchoes("busy");
  ASSERT_GE(g.group.Spreads(), 1u);
  g.handlers.TakeThreads();
  g.RoundOfEchoes("spread");
  // Each loop on a thread of its own.
  std::set<std::thread::id> seen;
  for (const auto& [loop, ids] : g.handlers.TakeThreadsByLoop()) {
    EXPECT_EQ(ids.size(), 1u);
    seen.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(seen.size(), 4u);

  g.handlers.costUs = 0;
  EXPECT_TRUE(WaitUntil([&] { return g.group.GatheredCount() == 4; }));
  EXPECT_GE(g.group.Gathers(), 1u);
  g.RoundOfEchoes("again");
  EXPECT_EQ(g.handlers.TakeThreads().size(), 1u);
}

TEST(LoopGroup, AGatheredConnectionKeepsItsInterestThroughTheNestedEpoll) {
  // Never spread: every pass below runs gathered, the second loop's epoll inside the first's.
  RunningGroup g(2, 8, Tuned(50ms, 1e9, 1000ms, 0.8));
  g.RoundOfEchoes("gathered");
  // A connection whose client stops reading: its output backs up, its input pauses, and both
  // come back through the nested epoll once the client reads again.
  const int fd = g.peers[1];  // of the second loop
  const std::string body(1000, 'x');
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += std::to_string(i) + body + "\r\n";
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < burst.size();) {
      const ssize_t n = ::send(fd, burst.data() + sent, burst.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  });
  std::this_thread::sleep_for(300ms);  // long enough for both sides' buffers to fill
  std::string rest;
  const std::vector<std::string> lines = ReadLines(fd, 2000, rest);
  writer.join();
  ASSERT_EQ(lines.size(), 2000u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], std::to_string(i) + body);
  }
  EXPECT_EQ(g.group.Spreads(), 0u);
}

TEST(LoopGroup, AFanOutToAnotherLoopsConnectionsSpreadsAtOnce) {
  RunningGroup g(2, static_cast<int>(kHandOffConnections), LoopGroupTuning{});
  ASSERT_EQ(g.group.GatheredCount(), 2u);
  {
    std::vector<PeerHandle> handles;
    for (auto& conn : g.conns) handles.emplace_back(*conn);
    WriteBatch batch;  // a worker's: its shares of many connections go to their loops
    const LineSink out(batch);
    FanOut fan(out);
    for (const PeerHandle& handle : handles) fan.Add(handle);
    fan.Send("fan\r\n", Pace::kMayWait);
  }
  EXPECT_TRUE(WaitUntil([&] { return g.group.Spreads() == 1; }));
  for (int fd : g.peers) {
    std::string rest;
    EXPECT_EQ(ReadLines(fd, 1, rest), std::vector<std::string>{"fan"});
  }
  EXPECT_EQ(g.group.GatheredCount(), 1u);
}

TEST(LoopGroup, LinesKeepTheirOrderWhileTheLoopsChangeHandsAgainAndAgain) {
  // Spread after every 2 ms gathered and gathered after every 2 ms spread, whatever the load.
  RunningGroup g(4, 3, Tuned(2ms, 0.0, 2ms, 1e9));
  std::vector<std::thread> clients;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<long> echoed{0};
  for (int fd : g.peers) {
    clients.emplace_back([&, fd] {
      std::string rest;
      int sent = 0;
      int next = 0;
      for (int bursts = 0; !done.load() && bursts < 100000; ++bursts) {
        std::string burst;
        for (int k = 0; k < 50; ++k) burst += "n" + std::to_string(sent++) + "\r\n";
        ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL);
        for (const std::string& line : ReadLines(fd, 50, rest)) {
          if (line != "n" + std::to_string(next++)) ++bad;
        }
        if (next != sent) ++bad;  // some never came
        echoed += 50;
      }
    });
  }
  // Until the loops changed hands often enough (at most 20 s).
  WaitUntil([&] { return bad > 0 || (g.group.Spreads() >= 50 && g.group.Gathers() >= 50); }, 20s);
  done = true;
  for (auto& client : clients) client.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GE(g.group.Spreads(), 50u);
  EXPECT_GE(g.group.Gathers(), 50u);
  EXPECT_GT(echoed.load(), 0);
}

TEST(LoopGroup, StoppingClosesEveryConnectionGatheredOrSpread) {
  struct Case {
    int loops;
    bool gather;
    std::size_t gathered;  // loops on the first thread at the start
  };
  for (const Case c : {Case{3, true, 3}, Case{3, false, 1}, Case{1, true, 1}}) {
    SCOPED_TRACE(std::to_string(c.loops) + (c.gather ? " loops, gathered" : " loops, spread"));
    LoopGroupTuning tuning;
    tuning.gather = c.gather;
    auto g = std::make_unique<RunningGroup>(c.loops, 2, tuning);
    EXPECT_EQ(g->group.GatheredCount(), c.gathered);
    g->RoundOfEchoes("x");
    std::vector<int> peers;
    peers.swap(g->peers);
    g.reset();
    for (int fd : peers) {
      bool eof = false;
      WaitUntil([&] {
        testing::ReadNow(fd, &eof);
        return eof;
      }, 5s);
      EXPECT_TRUE(eof);
      ::close(fd);
    }
  }
}

}  // namespace
}  // namespace korvane
