// The four worker threads over a day of minutes: each thread's pauses move its own clock, so a
// day takes milliseconds.
#include "app/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "support/fake_client.h"

namespace korvane::testing {
namespace {

const TDateTime kStart = EncodeDateTime(2030, 6, 1, 0, 0, 0);
constexpr double kDaySeconds = 86400;

// Every thread sees its own time: the start plus the pauses it has made. A thread that has made a
// whole day of pauses waits there until it is stopped.
class PerThreadClock : public WorkerClock {
 public:
  TDateTime Now() override { return AddSeconds(kStart, elapsed_); }
  void SleepFor(std::chrono::milliseconds duration, std::stop_token stop) override {
    elapsed_ += static_cast<double>(duration.count()) / 1000.0;
    if (elapsed_ < kDaySeconds) return;
    std::unique_lock lock(mutex_);
    ++finished_;
    done_.notify_all();
    std::condition_variable_any().wait(lock, stop, [] { return false; });
  }
  // Until `threads` have finished their day; false if that takes implausibly long.
  bool WaitForDayEnd(int threads) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, std::chrono::seconds(120), [&] { return finished_ >= threads; });
  }

 private:
  static thread_local double elapsed_;
  std::mutex mutex_;
  std::condition_variable done_;
  int finished_ = 0;
};
thread_local double PerThreadClock::elapsed_ = 0;

TStoredMessages Message(std::string_view recipient, std::string_view text, double deliverAfter,
                        double expireAfter) {
  TStoredMessages m;
  m.Sender = "alice";
  m.Recipient = recipient;
  m.Text = text;
  m.DeliverTime = deliverAfter < 0 ? 0 : AddSeconds(kStart, deliverAfter);
  m.ExpireTime = AddSeconds(kStart, expireAfter);
  return m;
}

TEST(Workers, ADayOfMinutes) {
  ServerFixture fx;
  auto clock = std::make_shared<PerThreadClock>();
  fx.ctx().now = [clock] { return clock->Now(); };
  auto& bob = fx.Online("bob");
  auto& guest = fx.Connect();
  auto& store = fx.ctx().storedMessages;
  store.Add(Message("bob", "right away", -1, kDaySeconds));
  store.Add(Message("bob", "at two", 7200, kDaySeconds));
  store.Add(Message("nobody", "gone at three", -1, 10800));

  Workers workers(fx.ctx(), clock);
  workers.Start();
  ASSERT_TRUE(clock->WaitForDayEnd(3));
  workers.Stop();

  const auto lines = bob.Lines();
  // Turns at 0 .. 86399 s with the first run due at 60 s.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "000\r\n"), 1439);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "028 alice right away\r\n"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "028 alice at two\r\n"), 1);
  EXPECT_EQ(lines.size(), 1441u);
  EXPECT_EQ(guest.Lines().size(), 1439u);
  EXPECT_EQ(store.Size(), 0u);
}

TEST(Workers, StopEndsTheRealPauseAtOnce) {
  ServerFixture fx;
  {
    Workers workers(fx.ctx());
    workers.Start();
    workers.Stop();
    workers.Stop();  // a second stop finds nothing to do
  }
  {
    Workers workers(fx.ctx());
    workers.Start();
  }  // the destructor stops them
  ServerWorkerClock clock(fx.ctx());
  std::jthread sleeper([&](std::stop_token stop) { clock.SleepFor(std::chrono::hours(1), stop); });
  sleeper.request_stop();
  sleeper.join();  // hangs (and the test times out) if the pause ignored the stop
}

}  // namespace
}  // namespace korvane::testing
