// Faults around a running daemon: its configuration or report file stops working (as root, a
// directory in the file's place is what really makes the read or the rewrite fail), or a
// recipient's connection breaks while lines are on their way to it. The command that meets the
// fault fails as the protocol says; everyone else goes on.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/ini_file.h"
#include "process_probe.h"
#include "support/daemon.h"
#include "support/ini_load.h"
#include "support/line_client.h"
#include "support/login.h"
#include "support/wait_until.h"

namespace korvane::testing {
namespace {

using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

// Nothing but the end of the stream: no line was sent before the close.
bool ClosedSilently(LineClient& client) {
  if (client.ReadLine()) return false;
  return client.WaitClosed(milliseconds(1));
}

// A relay to oneself comes back: the connection is served.
bool Served(LineClient& user, const std::string& nick) {
  user.SendLine("127 " + nick + " still here");
  return user.ReadLine() == "028 " + nick + " still here\r\n";
}

// Everyone still there hears that nick has gone, and nothing else.
void ExpectLeft(const std::string& nick, std::initializer_list<LineClient*> others) {
  for (LineClient* other : others) EXPECT_EQ(other->ReadLine(), "016 " + nick + " 4\r\n");
}

void Block(const std::string& path) {
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
}

void Unblock(const std::string& path) { ASSERT_EQ(::rmdir(path.c_str()), 0); }

// A file that cannot be read keeps the last good view in force: the commands that read it go on
// under the settings read before, the ban among them, and the log says so.
TEST(Faults, UnreadableConfigurationKeepsTheLastGoodViewInForce) {
  Daemon daemon;
  daemon.StartForeground(  // the log goes to LogPath()
      "[General]\nBanMessage=go away\n[Ban]\n1=BadClient|*\n[VulgarWords]\n1=darn\n");
  ASSERT_TRUE(daemon.Alive());
  LineClient bob = LoginClient(daemon.port(), "bob");
  LineClient ann = LoginClient(daemon.port(), "ann");
  ASSERT_TRUE(bob.IsOpen() && ann.IsOpen());
  bob.ReadAvailable();
  const std::string config = daemon.ConfigPath();
  std::string saved;
  {
    std::ifstream in(config);
    saved.assign(std::istreambuf_iterator<char>(in), {});
  }
  Block(config);

  ann.SendLine("226 bob darn it");  // the word filter still knows its words
  EXPECT_EQ(ann.ReadLine(), "126 System ann, do not use vulgar words on public please.\r\n");
  ann.SendLine("228 a new topic");  // and the topic permission
  EXPECT_EQ(bob.ReadLine(), "128 ann a new topic\r\n");
  LineClient banned(daemon.port());  // and the ban
  banned.SendLine(LoginLine("eve", 0, "BadClient"));
  EXPECT_EQ(banned.ReadLine(), "128 System go away\r\n");
  EXPECT_TRUE(banned.WaitClosed());
  LineClient dee = LoginClient(daemon.port(), "dee");
  EXPECT_TRUE(dee.IsOpen());
  EXPECT_TRUE(bob.ReadLine().value_or("").starts_with("113 dee|"));
  EXPECT_TRUE(Served(bob, "bob"));

  Unblock(config);
  std::ofstream(config) << saved;
  LineClient again = LoginClient(daemon.port(), "fay");
  EXPECT_TRUE(again.IsOpen());
  EXPECT_EQ(daemon.Stop(), 0);
  EXPECT_NE(ReadSmallFile(daemon.LogPath()).find("the last good view stays in force"),
            std::string::npos);
}

// The report is written apart from the commands: while it cannot be written, logins, status and
// topic changes go on as usual, and once it can, it catches up with the latest values.
TEST(Faults, UnwritableReportCostsTheCommandsNothingAndCatchesUpLater) {
  Daemon daemon;
  ASSERT_EQ(daemon.Start("[General]\nSaveUsersListToFile=1\nSaveTopicToFile=1\n"), 0);
  LineClient bob = LoginClient(daemon.port(), "bob");
  LineClient ann = LoginClient(daemon.port(), "ann");
  ASSERT_TRUE(bob.IsOpen() && ann.IsOpen());
  const std::string report = daemon.ReportPath();
  WaitUntil([&] { return LoadIniFile(report).Get("Users", "ann").has_value(); },
            std::chrono::seconds(2), std::chrono::milliseconds(20));
  Block(report);

  LineClient cara(daemon.port());
  cara.SendLine(LoginLine("cara"));
  EXPECT_EQ(cara.ReadLine(), "212\r\n");
  bob.ReadAvailable();
  ann.ReadAvailable();
  ann.SendLine("016 2");
  EXPECT_EQ(ann.ReadLine(), "016 ann 2\r\n");
  EXPECT_EQ(bob.ReadLine(), "016 ann 2\r\n");
  EXPECT_TRUE(Served(ann, "ann"));
  bob.SendLine("228 written later");
  EXPECT_EQ(bob.ReadLine(), "128 bob written later\r\n");
  EXPECT_EQ(ann.ReadLine(), "128 bob written later\r\n");
  EXPECT_TRUE(Served(bob, "bob"));

  Unblock(report);
  std::optional<std::string> annLine, topic;
  WaitUntil(
      [&] {
        const IniFile doc = LoadIniFile(report);
        annLine = doc.Get("Users", "ann");
        topic = doc.Get("Basic", "Topic");
        return annLine == "2;" && topic == "written later";
      },
      std::chrono::seconds(5), std::chrono::milliseconds(25));
  EXPECT_EQ(annLine, "2;");
  EXPECT_EQ(topic, "written later");
  EXPECT_EQ(LoadIniFile(report).Get("Users", "cara"), "0;");
  ::testing::Test::RecordProperty("daemon_peak_rss_kib",
                                  static_cast<int>(PeakRssKiB(daemon.pid())));
  EXPECT_EQ(daemon.Stop(), 0);
}

TEST(Faults, RecipientThatResetsMidFloodCostsTheSenderAndOthersNothing) {
  Daemon daemon;
  ASSERT_EQ(daemon.Start(), 0);
  LineClient alice = LoginClient(daemon.port(), "alice");
  LineClient bob = LoginClient(daemon.port(), "bob");
  LineClient carol = LoginClient(daemon.port(), "carol");
  ASSERT_TRUE(alice.IsOpen() && bob.IsOpen() && carol.IsOpen());
  alice.ReadAvailable();
  bob.ReadAvailable();

  // Relays to bob and carol and status broadcasts to all three, interleaved; bob resets part way,
  // so lines to him meet a connection that broke after it was looked up.
  constexpr int kRounds = 1500;
  std::thread flood([&] {
    for (int i = 0; i < kRounds; ++i) {
      alice.Send("127 bob b" + std::to_string(i) + "\r\n127 carol c" + std::to_string(i) +
                 "\r\n016 " + std::to_string(1000 + i) + "\r\n");
    }
    alice.SendLine("127 alice done");
  });
  for (int read = 0; read < 300 && bob.ReadLine(); ++read) {
  }
  bob.Reset();
  flood.join();

  Lines aliceLines, carolLines;
  for (auto line = alice.ReadLine(); line && *line != "028 alice done\r\n"; line = alice.ReadLine()) {
    aliceLines.push_back(*line);
  }
  while (carolLines.size() < 2 * static_cast<std::size_t>(kRounds) + 1) {
    auto line = carol.ReadLine();
    if (!line) break;
    carolLines.push_back(*line);
  }
  // Everything alice was owed, in order; carol likewise, with bob's leaving somewhere among it.
  Lines expectAlice, expectCarol;
  for (int i = 0; i < kRounds; ++i) {
    expectAlice.push_back("016 alice " + std::to_string(1000 + i) + "\r\n");
    expectCarol.push_back("028 alice c" + std::to_string(i) + "\r\n");
    expectCarol.push_back("016 alice " + std::to_string(1000 + i) + "\r\n");
  }
  for (Lines* lines : {&aliceLines, &carolLines}) {
    const auto left = std::find(lines->begin(), lines->end(), "016 bob 4\r\n");
    ASSERT_NE(left, lines->end());
    lines->erase(left);
  }
  EXPECT_EQ(aliceLines, expectAlice);
  EXPECT_EQ(carolLines, expectCarol);
  EXPECT_TRUE(Served(alice, "alice"));
  ::testing::Test::RecordProperty("daemon_peak_rss_kib",
                                  static_cast<int>(PeakRssKiB(daemon.pid())));
  EXPECT_EQ(daemon.Stop(), 0);
}

}  // namespace
}  // namespace korvane::testing
