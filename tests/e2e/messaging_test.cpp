// Relays and the topic between clients logged in to the real daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/line_client.h"
#include "support/login.h"
#include "support/wait_until.h"

namespace korvane::testing {
namespace {

bool Contains(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(MessagingE2E, RelayTopicAndTheTopicAtALaterLogin) {
  Daemon daemon;
  ASSERT_EQ(daemon.Start("SaveTopicToFile=1\nSaveUsersListToFile=1\n"), 0);
  LineClient alice = LoginClient(daemon.port(), "alice");
  LineClient bob = LoginClient(daemon.port(), "bob");
  ASSERT_TRUE(alice.IsOpen() && bob.IsOpen());
  alice.ReadAvailable();  // bob's arrival

  alice.SendLine("127 bob hello world");
  EXPECT_EQ(bob.ReadLine(), "028 alice hello world\r\n");
  bob.SendLine("045 alice|a|b|");
  EXPECT_EQ(alice.ReadLine(), "045 bob|a|b\r\n");

  alice.SendLine("228 Welcome all");
  EXPECT_EQ(alice.ReadLine(), "128 alice Welcome all\r\n");
  EXPECT_EQ(bob.ReadLine(), "128 alice Welcome all\r\n");
  EXPECT_TRUE(alice.ReadAvailable().empty());  // the relay from alice got her no reply
  EXPECT_TRUE(bob.ReadAvailable().empty());

  LineClient carol(daemon.port());
  carol.SendLine(LoginLine("carol"));
  const auto lines = carol.ReadAvailable();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "212\r\n");
  EXPECT_TRUE(Contains(lines, "128 System Welcome all\r\n"));

  // A status change after the topic keeps the topic in the report, and the other way round.
  alice.ReadAvailable();  // carol's arrival
  bob.SendLine("016 2");
  EXPECT_EQ(alice.ReadLine(), "016 bob 2\r\n");
  // The report follows soon after, by its own writer.
  const std::string expected = "[Users]\nalice=0;\nbob=2;\ncarol=0;\n\n[Basic]\nTopic=Welcome all\n\n";
  std::string text;
  WaitUntil([&] { return (text = ReadSmallFile(daemon.ReportPath())) == expected; },
            std::chrono::seconds(2), std::chrono::milliseconds(20));
  EXPECT_EQ(text, expected);
  EXPECT_EQ(daemon.Stop(), 0);
}

TEST(MessagingE2E, BlockedChatWarnsTheSenderOnly) {
  Daemon daemon;
  ASSERT_EQ(daemon.Start("[VulgarWords]\n1=bad\n"), 0);
  LineClient alice = LoginClient(daemon.port(), "alice");
  LineClient bob = LoginClient(daemon.port(), "bob");
  alice.ReadAvailable();
  alice.SendLine("226 bob Badminton today");
  alice.SendLine("226 bob see you");
  EXPECT_EQ(alice.ReadLine(), "126 System alice, do not use vulgar words on public please.\r\n");
  EXPECT_EQ(bob.ReadLine(), "126 alice see you\r\n");
  EXPECT_TRUE(bob.ReadAvailable().empty());
  EXPECT_EQ(daemon.Stop(), 0);
}

}  // namespace
}  // namespace korvane::testing
