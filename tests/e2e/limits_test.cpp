// The limits against the real daemon, made small so the attacks they stop are quick: many
// connections from one address, a connection that never logs in, a client that floods.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "process_probe.h"
#include "support/daemon.h"
#include "support/line_client.h"
#include "support/login.h"

namespace korvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

// What each limit does is the net layer's tests' (tests/net/limits_test.cpp); these show that the
// settings in the file reach it in the daemon, one row a setting.

// Of 5 connections from loopback, the first `served` answer a login; a refused one is closed with
// no line at all.
void ExpectServedOfFive(Daemon& daemon, std::size_t served) {
  SettledFdCount(daemon.pid());  // the start-up probe's connection has gone and is not counted
  std::vector<LineClient> clients;
  for (int i = 0; i < 5; ++i) {
    clients.emplace_back(daemon.port());
    clients.back().SendLine(LoginLine("user" + std::to_string(i)));
    const auto first = clients.back().ReadLine();
    if (static_cast<std::size_t>(i) < served) {
      EXPECT_EQ(first, "212\r\n") << "connection " << i;
    } else {
      EXPECT_EQ(first, std::nullopt) << "connection " << i;
      EXPECT_TRUE(clients.back().WaitClosed(std::chrono::milliseconds(1)));
    }
  }
}

// LoginTimeout=1: a silent connection is sent nothing and closed after its second; a logged-in
// user is served long after.
void ExpectSilentClosedAtOneSecond(Daemon& daemon) {
  LineClient user = LoginClient(daemon.port(), "ann");
  ASSERT_TRUE(user.IsOpen());
  const auto start = Clock::now();
  LineClient silent(daemon.port());
  EXPECT_EQ(silent.ReadLine(std::chrono::milliseconds(600)), std::nullopt);
  EXPECT_FALSE(silent.WaitClosed(std::chrono::milliseconds(1)));
  EXPECT_TRUE(silent.WaitClosed(std::chrono::milliseconds(4000)));
  EXPECT_GE(Clock::now() - start, std::chrono::seconds(1));
  std::this_thread::sleep_until(start + std::chrono::milliseconds(1800));
  user.SendLine("127 ann still here");
  EXPECT_EQ(user.ReadLine(), "028 ann still here\r\n");
}

// CommandRate=40, CommandBurst=10: 80 lines sent at once come back whole and in order, but no
// faster than the rate allows; the client stays connected and served.
constexpr int kRate = 40, kBurst = 10, kLines = 80;
void ExpectFloodSlowedAndWhole(Daemon& daemon) {
  LineClient flood = LoginClient(daemon.port(), "flood");
  ASSERT_TRUE(flood.IsOpen());
  std::this_thread::sleep_for(std::chrono::milliseconds(kBurst * 1000 / kRate));  // credit back
  std::string lines;
  for (int i = 0; i < kLines; ++i) lines += "127 flood n" + std::to_string(i) + "\r\n";
  const auto start = Clock::now();
  flood.Send(lines);
  std::vector<std::string> back;
  while (back.size() < static_cast<std::size_t>(kLines)) {
    auto line = flood.ReadLine(std::chrono::milliseconds(5000));
    ASSERT_TRUE(line) << back.size() << " of " << kLines << " came back";
    back.push_back(*line);
    if (Clock::now() - start < std::chrono::milliseconds(500)) {
      EXPECT_LE(back.size(), static_cast<std::size_t>(kBurst + kRate / 2 + 10)) << "not slowed";
    }
  }
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(back[i], "028 flood n" + std::to_string(i) + "\r\n");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000 * (kLines - kBurst) / kRate));
  flood.SendLine("127 flood done");
  EXPECT_EQ(flood.ReadLine(std::chrono::milliseconds(3000)), "028 flood done\r\n");
}

// Loopback is this host's own and exempt by default; the rows that set ExemptLoopback=0 stand for
// a remote address.
TEST(LimitsE2E, EachLimitSetInTheFileReachesTheDaemon) {
  struct Case {
    std::string config;
    std::function<void(Daemon&)> check;
  };
  const Case cases[] = {
      {"[General]\nExemptLoopback=0\nMaxConnectionsPerAddress=3\n",
       [](Daemon& d) { ExpectServedOfFive(d, 3); }},
      {"[General]\nExemptLoopback=0\nMaxConnectionsPerAddress=3\n[Exempt]\n1=127.0.0.*\n",
       [](Daemon& d) { ExpectServedOfFive(d, 5); }},
      {"[General]\nMaxConnectionsPerAddress=3\n", [](Daemon& d) { ExpectServedOfFive(d, 5); }},
      {"[General]\nLoginTimeout=1\n", ExpectSilentClosedAtOneSecond},
      {"[General]\nCommandRate=" + std::to_string(kRate) + "\nCommandBurst=" +
           std::to_string(kBurst) + "\n",
       ExpectFloodSlowedAndWhole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Daemon daemon;
    ASSERT_EQ(daemon.Start(c.config), 0);
    c.check(daemon);
    EXPECT_EQ(daemon.Stop(), 0);
  }
}

}  // namespace
}  // namespace korvane::testing
