// The once-a-minute schedule, driven by a clock that a test moves by hand.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "common/minute_ticker.h"

namespace korvane::testing {
namespace {

const TDateTime kStart = EncodeDateTime(2030, 6, 1, 10, 0, 0);

// Each pause moves the time on by the pause (plus whatever the test adds) without waiting. The
// time is kept in seconds so a day of steps does not pile up rounding.
class ScriptClock : public WorkerClock {
 public:
  TDateTime Now() override { return AddSeconds(kStart, seconds); }
  void SleepFor(std::chrono::milliseconds duration, std::stop_token) override {
    ++sleeps;
    seconds += static_cast<double>(duration.count()) / 1000.0;
    if (afterSleep) afterSleep(*this);
  }
  double seconds = 0;  // since kStart
  int sleeps = 0;      // = the index of the turn that comes next
  std::function<void(ScriptClock&)> afterSleep;
};

struct RunSeen {
  int turn;
  double at;  // clock seconds since kStart
};

TEST(MinuteTicker, TurnsAgainstAMovedClock) {
  struct Case {
    const char* name;
    int jumpAfterTurn;   // -1: none
    double jumpSeconds;  // added to the pause after that turn
    RunSeen firstRun;
  };
  const Case cases[] = {
      {"due second hit", -1, 0, {60, 60}},
      {"a slow turn steps over the due second: skipped, due a minute after", 59, 1, {120, 121}},
      {"a turn that lands exactly on the due second still runs", 58, 1, {59, 60}},
      {"clock set forward past the due time: skipped", 10, 3600, {71, 3671}},
      {"clock set back: runs when the clock shows that time of day again", 10, -3600, {3660, 60}},
      {"clock set back a whole day: only the time of day counts", 10, -86400, {60, 60 - 86400}},
      {"clock set back within the minute", 50, -30, {90, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptClock clock;
    std::vector<RunSeen> runs;
    std::stop_source stop;
    clock.afterSleep = [&](ScriptClock& self) {
      if (self.sleeps - 1 == c.jumpAfterTurn) self.seconds += c.jumpSeconds;
      if (self.sleeps > 10000) stop.request_stop();
    };
    RunMinuteLoop(clock, stop.get_token(), [&] {
      runs.push_back({clock.sleeps, clock.seconds});
      stop.request_stop();
    });
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].turn, c.firstRun.turn);
    EXPECT_EQ(runs[0].at, c.firstRun.at);
  }
}

TEST(MinuteTicker, AWholeDayOfMinutesAndFailingRunsDoNotStopTheWorker) {
  ScriptClock clock;
  std::stop_source stop;
  clock.afterSleep = [&](ScriptClock& self) {
    if (self.sleeps == 86400) stop.request_stop();
  };
  std::vector<double> at;
  RunMinuteLoop(clock, stop.get_token(), [&] {
    at.push_back(clock.seconds);
    if (at.size() % 2 == 1) throw std::runtime_error("config unreadable");
  });
  ASSERT_EQ(at.size(), 1439u);  // turns at 0 .. 86399 s, the first run due at 60 s
  for (std::size_t i = 0; i < at.size(); ++i) {
    EXPECT_EQ(at[i], 60.0 * static_cast<double>(i + 1)) << i;
  }
}

TEST(MinuteTicker, NextRunIsAMinuteAfterTheRunEnds) {
  ScriptClock clock;
  MinuteTicker ticker(clock, [&] { clock.seconds += 5; });  // a run that takes 5 s
  const auto sinceStart = [](TDateTime t) { return (t - kStart) * kSecondsPerDay; };
  EXPECT_NEAR(sinceStart(ticker.NextRun()), 60, 1e-3);
  const auto turnAt = [&](double seconds) {
    clock.seconds = seconds;
    return ticker.Turn(clock.Now());
  };
  EXPECT_FALSE(turnAt(59));
  EXPECT_TRUE(turnAt(60));
  EXPECT_NEAR(sinceStart(ticker.NextRun()), 125, 1e-3);
  EXPECT_FALSE(turnAt(124));
  EXPECT_TRUE(turnAt(125));
}

}  // namespace
}  // namespace korvane::testing
