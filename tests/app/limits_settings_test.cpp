// The network's limits as the configuration sets them: the units and the values that turn one off.
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "app/chat_server.h"
#include "support/temp_dir.h"

namespace korvane {
namespace {

TEST(LimitsFromSettings, UnitsAndTheValuesThatTurnALimitOff) {
  testing::TempDir dir;
  Settings settings(ConfigPathFor(dir.path()));

  NetLimits defaults = LimitsFrom(settings.Snapshot());
  EXPECT_EQ(defaults.loginTimeout, std::chrono::seconds(60));
  EXPECT_EQ(defaults.maxConnectionsPerAddress, 256);
  EXPECT_EQ(defaults.commandRate, 0);  // off
  EXPECT_EQ(defaults.commandBurst, 20000);
  EXPECT_EQ(defaults.maxQueuedOutput, std::size_t{512} << 20);

  dir.WriteFile("korvaneServer.conf",
                "[General]\nLoginTimeout=-1\nMaxConnectionsPerAddress=-7\nCommandRate=-3\n"
                "CommandBurst=0\nMaxQueuedOutput=-1\n");
  NetLimits off = LimitsFrom(settings.Snapshot());
  EXPECT_EQ(off.loginTimeout, std::chrono::seconds(0));
  EXPECT_EQ(off.maxConnectionsPerAddress, 0);
  EXPECT_EQ(off.commandRate, 0);
  EXPECT_EQ(off.commandBurst, 1);  // a burst is at least one line
  EXPECT_EQ(off.maxQueuedOutput, 0u);

  dir.WriteFile("korvaneServer.conf", "[General]\nMaxQueuedOutput=2147483647\nCommandRate=2000\n");
  NetLimits big = LimitsFrom(settings.Snapshot());
  EXPECT_EQ(big.maxQueuedOutput, std::size_t{2147483647} << 20);  // MiB, never wrapped
  EXPECT_EQ(big.commandRate, 2000);
}

// A server pinned to fewer cores than the host has runs as many loops as it may use.
TEST(DefaultLoopCount, FollowsTheCoresTheProcessMayRunOn) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  const int allowed = CPU_COUNT(&before);
  EXPECT_EQ(DefaultLoopCount(), std::clamp(allowed, 1, 4));
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(DefaultLoopCount(), 1);
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
}

}  // namespace
}  // namespace korvane
