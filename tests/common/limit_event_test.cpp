// The one logger and counter of the limits: every firing counted, the log held to its budget,
// and the next line saying what it left out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "common/limit_event.h"
#include "support/log_capture.h"

namespace korvane {
namespace {

TEST(LimitEvent, ABurstIsLoggedThenCountedAndTheNextLineSaysHowManyWentUnlogged) {
  testing::LogCapture log;
  LimitEvent event("TestBurstLimit", LogLevel::kWarning, {2, std::chrono::milliseconds(200)});
  for (int i = 0; i < 5; ++i) event.Fire([i] { return "from 10.0.0." + std::to_string(i); });
  EXPECT_EQ(event.Count(), 5u);
  EXPECT_EQ(log.Lines().size(), 2u) << log.All();
  EXPECT_TRUE(log.Has("limit: from 10.0.0.0 (TestBurstLimit, 1 so far)")) << log.All();
  EXPECT_TRUE(log.Has("limit: from 10.0.0.1 (TestBurstLimit, 2 so far)")) << log.All();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));  // credit for one line again
  event.Fire([] { return std::string("from 10.0.0.9"); });
  EXPECT_TRUE(
      log.Has("limit: from 10.0.0.9 (TestBurstLimit, 6 so far, 3 more since the last line)"))
      << log.All();
}

TEST(LimitEvent, TheDetailIsMadeOnlyForALineThatGoesOut) {
  testing::LogCapture log;
  LimitEvent event("TestQuietLimit", LogLevel::kInfo);  // one line per interval
  int made = 0;
  for (int i = 0; i < 100; ++i) event.Fire([&] { return std::to_string(++made); });
  EXPECT_EQ(made, 1);
  EXPECT_EQ(event.Count(), 100u);
}

TEST(LimitFiredCount, SumsEveryEventOfTheNameThoseThatEndedToo) {
  const uint64_t before = LimitFiredCount("TestCountedLimit");
  LimitEvent kept("TestCountedLimit");
  {
    LimitEvent ended("TestCountedLimit");
    for (int i = 0; i < 3; ++i) ended.Fire([] { return std::string("x"); });
  }
  kept.Fire([] { return std::string("y"); });
  LimitEvent other("TestOtherLimit");
  other.Fire([] { return std::string("z"); });
  EXPECT_EQ(LimitFiredCount("TestCountedLimit"), before + 4);
}

}  // namespace
}  // namespace korvane
