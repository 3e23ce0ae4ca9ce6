// One connection flooding its loop with lines cannot hold up another connection on that loop:
// each gets a bounded share of lines per pass.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp_server.h"
#include "support/sockets.h"

namespace korvane {
namespace {

class Record : public ConnectionHandlers {
 public:
  void OnConnect(Connection&, const LineSink&) override {}
  void OnLine(Connection&, std::string_view line, const LineSink&) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    changed_.notify_all();
  }
  void OnDisconnect(Connection&, const LineSink&) override {}
  std::vector<std::string> WaitFor(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return lines_.size() >= count; });
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

TEST(EventLoopFairness, AFloodingConnectionDoesNotHoldUpAnother) {
  constexpr int kFlood = 3000;
  Record handlers;
  EventLoop loop(handlers);
  // The flood's writing end (first) holds all its lines at once.
  const testing::SocketPair floodPair = testing::MakeSocketPair(1 << 20);
  const testing::SocketPair quietPair = testing::MakeSocketPair();
  const int flood[2] = {floodPair.second, floodPair.first};
  const int quiet[2] = {quietPair.second, quietPair.first};
  // Everything is waiting before the loop first looks: the flood's lines, then the quiet one.
  std::string lines;
  for (int i = 0; i < kFlood; ++i) lines += "127 f " + std::to_string(i) + "\r\n";
  ASSERT_EQ(::send(flood[1], lines.data(), lines.size(), 0), static_cast<ssize_t>(lines.size()));
  ASSERT_EQ(::send(quiet[1], "000\r\n", 5, 0), 5);
  loop.Adopt(flood[0], "127.0.0.1");
  loop.Adopt(quiet[0], "127.0.0.1");
  loop.Start();
  const auto handled = handlers.WaitFor(kFlood + 1);
  loop.Join();
  ::close(flood[1]);
  ::close(quiet[1]);
  ASSERT_EQ(handled.size(), static_cast<std::size_t>(kFlood + 1));
  std::size_t at = 0;
  while (at < handled.size() && handled[at] != "000") ++at;
  ASSERT_LT(at, handled.size());
  // Without a bound the flood's whole first read (well over a thousand lines) would go first.
  EXPECT_LE(at, 100u);
}

}  // namespace
}  // namespace korvane
