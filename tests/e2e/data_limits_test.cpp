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

}  // namespace
}  // namespace korvane::testing
