// The caps on what the server keeps for its users, and the configuration reads that never fail
// open, against the real daemon. Every loop is bounded in count and in time; all traffic is on
// 127.0.0.1.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/line_client.h"
#include "support/login.h"

namespace korvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// An editor's save: truncate in place, then write (now and then in two parts with a pause).
void RewriteInPlace(const std::string& path, const std::string& text, bool split) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  const std::size_t first = split ? text.size() / 2 : text.size();
  if (::write(fd, text.data(), first) < 0) ADD_FAILURE() << "write";
  if (split) std::this_thread::sleep_for(std::chrono::microseconds(300));
  if (::write(fd, text.data() + first, text.size() - first) < 0) ADD_FAILURE() << "write";
  ::close(fd);
}

TEST(DataLimitsEndToEnd, AConfigRewrittenInPlaceInALoopNeverLetsABannedAddressIn) {
  Daemon daemon;
  daemon.StartForeground("[General]\nBanMessage=no entry\n[Ban]\n1=*|127.0.0.1\n");
  ASSERT_TRUE(daemon.Alive());
  const std::string config = ReadSmallFile(daemon.ConfigPath());
  ASSERT_NE(config.find("[Ban]"), std::string::npos);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const auto end = Clock::now() + std::chrono::seconds(3);
    for (int i = 0; i < 200000 && !stop.load() && Clock::now() < end; ++i) {
      RewriteInPlace(daemon.ConfigPath(), config, i % 4 == 0);
    }
  });
  int refused = 0;
  int letIn = 0;
  const auto end = Clock::now() + std::chrono::milliseconds(2500);
  for (int i = 0; i < 60 && Clock::now() < end; ++i) {
    LineClient client(daemon.port());
    client.SendLine(LoginLine("u" + std::to_string(i)));
    const auto line = client.ReadLine(milliseconds(5000));
    if (line == "128 System no entry\r\n") {
      ++refused;
    } else if (line == "212\r\n") {
      ++letIn;
    } else {
      ADD_FAILURE() << "unexpected reply " << line.value_or("(none)");
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(letIn, 0);
  EXPECT_GT(refused, 5);
  EXPECT_EQ(daemon.Stop(), 0);
  // The loop was met: some reads kept the last good view.
  EXPECT_NE(ReadSmallFile(daemon.LogPath()).find("the last good view stays in force"),
            std::string::npos);
}

int CountUserDescriptionLines(const std::vector<std::string>& lines) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.rfind("113 ", 0) == 0;
  }));
}

// Throw-away logins, each under a new nick, leave at most MaxOfflineEntries entries behind, and a
// login after them still gets its whole reply.
TEST(DataLimitsEndToEnd, AThrowAwayLoginFloodLeavesLoginsWhoseRepliesFit) {
  Daemon daemon;
  daemon.StartForeground("[General]\nMaxOfflineEntries=20\n");
  ASSERT_TRUE(daemon.Alive());
  LineClient watcher = LoginClient(daemon.port(), "watcher");
  ASSERT_TRUE(watcher.IsOpen());
  const auto end = Clock::now() + std::chrono::seconds(20);
  int flooded = 0;
  for (; flooded < 150 && Clock::now() < end; ++flooded) {
    LineClient client(daemon.port());
    client.SendLine(LoginLine("throw" + std::to_string(flooded)));
    // Departures of the ones before reach a connection that has not logged in yet too.
    auto line = client.ReadLine();
    while (line && line->rfind("016 ", 0) == 0) line = client.ReadLine();
    ASSERT_EQ(line, "212\r\n");
  }
  // Every departure is handled once the watcher has heard of the last one.
  const std::string last = "016 throw" + std::to_string(flooded - 1) + " 4\r\n";
  for (auto line = watcher.ReadLine(); line && *line != last; line = watcher.ReadLine()) {
  }
  LineClient fresh(daemon.port());
  fresh.SendLine(LoginLine("fresh"));
  const auto reply = fresh.ReadAvailable();
  ASSERT_FALSE(reply.empty());
  EXPECT_NE(std::find(reply.begin(), reply.end(), "212\r\n"), reply.end());
  EXPECT_EQ(CountUserDescriptionLines(reply), 20 + 2);  // the entries, the watcher and fresh itself
  EXPECT_EQ(reply.back().rfind("113 watcher|", 0), 0u) << reply.back();
  EXPECT_EQ(daemon.Stop(), 0);
  const std::string log = ReadSmallFile(daemon.LogPath());
  EXPECT_NE(log.find("limit: the 1 oldest of 21 offline"), std::string::npos) << log;
  EXPECT_NE(log.find("(MaxOfflineEntries, 1 so far)"), std::string::npos) << log;
}

// An owner who names a victim by hundreds of entries (up to the cap) and sends one long channel
// line reaches the victim once; the cap's firing is in the log.
TEST(DataLimitsEndToEnd, AChannelOfDuplicateEntriesSendsOneCopy) {
  Daemon daemon;
  daemon.StartForeground("[General]\nMaxChannelEntries=300\n");
  ASSERT_TRUE(daemon.Alive());
  LineClient owner = LoginClient(daemon.port(), "owner");
  LineClient victim = LoginClient(daemon.port(), "victim");
  ASSERT_TRUE(owner.IsOpen() && victim.IsOpen());
  owner.ReadAvailable();
  std::string batch = "250 club|d|0|0|1\r\n251 club|owner|||\r\n";
  for (int i = 0; i < 400; ++i) {
    batch += "251 club|victim|c" + std::to_string(i) + "||\r\n";  // 100 past the cap
    batch += "251 club|victim|||\r\n";                               // identical each time
  }
  owner.Send(batch);
  const std::string text(16000, 'x');
  owner.SendLine("325 club|" + text);
  EXPECT_EQ(victim.ReadLine(), "425 club|owner|" + text + "|\r\n");
  owner.SendLine("127 victim ping");  // after the channel line, on the same connection
  EXPECT_EQ(victim.ReadLine(), "028 owner ping\r\n");
  EXPECT_EQ(daemon.Stop(), 0);
  const std::string log = ReadSmallFile(daemon.LogPath());
  EXPECT_NE(log.find("limit: a channel of 300 entries (cap 300) took no more"),
            std::string::npos)
      << log;
}

// One host renaming through nicks takes only its share of each shared cap: stored messages
// (the per-sender count stays with the connection), channels, and the entries of an open
// channel. Both clients are on loopback, so the host is limited with ExemptLoopback off; turned
// back on, an ordinary user finds room in every shared cap.
TEST(DataLimitsEndToEnd, ARenamingHostTakesOnlyItsShareOfEachSharedCap) {
  Daemon daemon;
  daemon.StartForeground(
      "[General]\nExemptLoopback=0\nMaxStoredMessagesPerSender=3\nMaxStoredMessages=20\n"
      "MaxStoredMessagesPerAddress=10\nMaxChannels=10\nMaxChannelsPerAddress=3\n"
      "MaxChannelEntries=10\nMaxChannelEntriesPerAddress=3\n");
  ASSERT_TRUE(daemon.Alive());
  const std::string tail = " 30-12-1899 x 31-12-2030 23:59:59 x";
  // A store went through when the connection still answers a line to itself (what a login
  // sent before it is passed over).
  auto stores = [&](LineClient& client, const std::string& nick) {
    client.SendLine("468 " + nick + " victim" + tail);
    client.SendLine("127 " + nick + " p");
    for (int i = 0; i < 100; ++i) {
      auto line = client.ReadLine();
      if (!line) return false;
      if (*line == "028 " + nick + " p\r\n") return true;
    }
    return false;
  };
  int stored = 0;
  for (int conn = 0; conn < 8; ++conn) {
    LineClient client = LoginClient(daemon.port(), "s" + std::to_string(conn) + "n0");
    ASSERT_TRUE(client.IsOpen());
    bool any = false;
    for (int n = 0; n < 10; ++n) {
      const std::string nick = "s" + std::to_string(conn) + "n" + std::to_string(n);
      if (n > 0) client.SendLine(LoginLine(nick));
      if (!stores(client, nick)) break;
      any = true;
      ++stored;
    }
    if (!any) break;
  }
  EXPECT_EQ(stored, 10);

  LineClient owner = LoginClient(daemon.port(), "c0");
  ASSERT_TRUE(owner.IsOpen());
  for (int n = 0; n < 10; ++n) {
    const std::string nick = "c" + std::to_string(n);
    if (n > 0) owner.SendLine(LoginLine(nick));
    owner.SendLine(n == 0 ? "250 lobby|d|0|0|0" : "250 x" + std::to_string(n) + "|d|0|0|0");
    owner.SendLine("650 lobby");
  }
  owner.ReadAvailable();
  auto list = [&](LineClient& client) {
    client.SendLine("252");
    std::string lines;
    for (int i = 0; i < 100; ++i) {
      auto line = client.ReadLine();
      if (!line) break;
      if (line->rfind("452 ", 0) == 0) lines += *line;  // notices of joins are passed over
      if (*line == "452 |||0|0|\r\n") break;
    }
    return lines;
  };
  EXPECT_EQ(list(owner),
            "452 c0|lobby|d|3|0|\r\n452 c1|x1|d|0|0|\r\n452 c2|x2|d|0|0|\r\n452 |||0|0|\r\n");

  // The shared caps are not full: with loopback exempt again, an ordinary user stores, creates
  // and joins.
  daemon.WriteConfig(
      "[General]\nExemptLoopback=1\nMaxStoredMessagesPerSender=3\nMaxStoredMessages=20\n"
      "MaxStoredMessagesPerAddress=10\nMaxChannels=10\nMaxChannelsPerAddress=3\n"
      "MaxChannelEntries=10\nMaxChannelEntriesPerAddress=3\n");
  LineClient alice = LoginClient(daemon.port(), "alice");
  ASSERT_TRUE(alice.IsOpen());
  std::string shown;
  for (auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;) {
    alice.SendLine("250 mine|d|0|0|0");
    shown = list(alice);
    if (shown.find("|mine|") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(shown.find("452 alice|mine|d|0|0|"), std::string::npos) << shown;
  alice.SendLine("650 lobby");
  alice.ReadAvailable();
  EXPECT_NE(list(alice).find("452 c0|lobby|d|4|0|"), std::string::npos);
  EXPECT_TRUE(stores(alice, "alice"));
  EXPECT_EQ(daemon.Stop(), 0);
}

}  // namespace
}  // namespace korvane::testing
