// Stored messages in their file, in the running daemon: a kill -9 and a restart keep them with
// their numbers, delivery goes on after the restart, a crash loop during a flood of 468s loses
// nothing a 467 had shown and delivers nothing twice, a store that a full disk cannot take is
// never acknowledged, a file that is not ours stops the start, and the caps end the storing
// connection.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/line_client.h"
#include "support/login.h"
#include "support/wait_until.h"

namespace korvane::testing {
namespace {

using Lines = std::vector<std::string>;

const std::string kConfig = "[General]\nStoredMessagesFile=stored.db\n";
const std::string kTail = " 30-12-1899 x 31-12-2099 23:59:59 ";

// Sends 467 and a relay to oneself as an end mark (467 has no end line); the 487 lines before it.
Lines ListStored(LineClient& client, std::string_view nick) {
  client.SendLine("467");
  client.SendLine("127 " + std::string(nick) + " end-of-list");
  const std::string mark = "028 " + std::string(nick) + " end-of-list\r\n";
  Lines lines;
  while (auto line = client.ReadLine(std::chrono::seconds(5))) {
    if (*line == mark) return lines;
    if (line->rfind("487 ", 0) == 0) lines.push_back(*line);
  }
  lines.push_back("(no end mark)");
  return lines;
}

// A login that skips what others' comings and goings send before the 212.
LineClient Join(int port, std::string_view nick) {
  LineClient client(port);
  client.SendLine(LoginLine(nick));
  while (auto line = client.ReadLine(std::chrono::seconds(10))) {
    if (*line == "212\r\n") {
      client.ReadAvailable(std::chrono::milliseconds(150));
      return client;
    }
  }
  client.Close();
  return client;
}

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

// The start line names the file and how many messages it found there.
TEST(StoredFileE2E, TheStartLineNamesTheFileAndWhatItLoaded) {
  Daemon daemon;
  daemon.StartForeground(kConfig);
  const std::string file = daemon.dir().path() + "/stored.db";
  {
    LineClient alice = Join(daemon.port(), "alice");
    ASSERT_TRUE(alice.IsOpen());
    alice.SendLine("468 alice bob" + kTail + "one");
    alice.SendLine("468 alice carol" + kTail + "two");
    ASSERT_EQ(ListStored(alice, "alice").size(), 2u);
  }
  ASSERT_EQ(daemon.Stop(), 0);
  EXPECT_NE(daemon.LauncherOutput().find(", stored messages " + file + " (0 loaded), pid "),
            std::string::npos)
      << daemon.LauncherOutput();
  daemon.StartForeground(kConfig);
  ASSERT_EQ(daemon.Stop(), 0);
  EXPECT_NE(daemon.LauncherOutput().find(", stored messages " + file + " (2 loaded), pid "),
            std::string::npos)
      << daemon.LauncherOutput();
}

TEST(StoredFileE2E, KillAndRestartKeepTheMessagesAndDeliveryGoesOn) {
  Daemon daemon;
  ASSERT_EQ(daemon.Start(kConfig), 0);
  Lines before;
  {
    LineClient alice = Join(daemon.port(), "alice");
    ASSERT_TRUE(alice.IsOpen());
    alice.SendLine("468 alice bob" + kTail + "right away");
    alice.SendLine("468 alice bob 01-01-2020 08:00:00 31-12-2099 23:59:59 timed, already due");
    alice.SendLine("468 alice carol" + kTail + "deleted before the kill");
    alice.SendLine("468 alice dave 01-01-2098 08:00:00 31-12-2099 23:59:59 far off");
    alice.SendLine("469 3");
    before = ListStored(alice, "alice");
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before[0], "487 4 alice dave 01-01-2098 08:00:00 31-12-2099 23:59:59 far off\r\n");
  }
  daemon.Kill();
  ASSERT_EQ(daemon.Restart(), 0);
  ASSERT_TRUE(daemon.Alive());
  const auto started = std::chrono::steady_clock::now();
  LineClient alice = Join(daemon.port(), "alice");
  EXPECT_EQ(ListStored(alice, "alice"), before);

  // The recipient, online after the restart, gets both from the first delivery run.
  LineClient bob = Join(daemon.port(), "bob");
  Lines bobLines;
  const auto deadline = started + std::chrono::seconds(130);
  while (std::count_if(bobLines.begin(), bobLines.end(),
                       [](const std::string& l) { return l.rfind("028 ", 0) == 0; }) < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    if (auto line = bob.ReadLine(std::chrono::milliseconds(500))) bobLines.push_back(*line);
  }
  Lines delivered;
  for (const auto& line : bobLines) {
    if (line.rfind("028 ", 0) == 0) delivered.push_back(line);
  }
  EXPECT_EQ(delivered, (Lines{"028 alice timed, already due\r\n", "028 alice right away\r\n"}));

  // Delivered before this kill: not back after it; the next number follows the last one.
  daemon.Kill();
  ASSERT_EQ(daemon.Restart(), 0);
  LineClient again = Join(daemon.port(), "alice");
  EXPECT_EQ(ListStored(again, "alice"), Lines{before[0]});
  again.SendLine("468 alice erin" + kTail + "next");
  const Lines now = ListStored(again, "alice");
  ASSERT_FALSE(now.empty());
  EXPECT_EQ(now[0], "487 5 alice erin 30-12-1899 00:00:00 31-12-2099 23:59:59 next\r\n");
  EXPECT_EQ(daemon.Stop(), 0);
}

// kill -9 at a random moment while several clients flood 468s, then a restart, a few times over.
// Longer: KORVANE_STORED_CRASH_ROUNDS=30 KORVANE_STORED_CRASH_MS=90000 (see README).
TEST(StoredFileE2E, CrashLoopDuringAFloodLosesNothingShownAndDeliversNothingTwice) {
  const int rounds = EnvInt("KORVANE_STORED_CRASH_ROUNDS", 3);
  const int roundMs = std::max(100, EnvInt("KORVANE_STORED_CRASH_MS", 400));
  constexpr int kSenders = 4;
  Daemon daemon;
  ASSERT_EQ(daemon.Start(kConfig + "MaxStoredMessagesPerSender=0\n"), 0);
  std::mt19937 random(std::random_device{}());
  std::map<std::string, int> deliveredCount;  // text -> times a 028 brought it
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::mutex mutex;
    std::set<std::string> shown;  // texts a 467 listed
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    // The recipient is online all along, so a delivery run may come in a long round.
    std::thread recipient([&] {
      LineClient r0 = Join(daemon.port(), "r0");
      ++ready;
      while (!stop.load() && r0.IsOpen()) {
        auto line = r0.ReadLine(std::chrono::milliseconds(100));
        if (!line) continue;
        if (line->rfind("028 ", 0) == 0) {
          std::lock_guard lock(mutex);
          ++deliveredCount[line->substr(line->find(' ', 4) + 1)];
        }
      }
    });
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        const std::string nick = "s" + std::to_string(s);
        LineClient client = Join(daemon.port(), nick);
        ++ready;
        for (int batch = 0; !stop.load() && client.IsOpen(); ++batch) {
          std::string lines;
          for (int i = 0; i < 5; ++i) {
            lines += "468 " + nick + " r0" + kTail + "r" + std::to_string(round) + "-" + nick +
                     "-" + std::to_string(batch * 5 + i) + "\r\n";
          }
          client.Send(lines);
          const Lines listed = ListStored(client, nick);
          if (!listed.empty() && listed.back() == "(no end mark)") return;  // killed meanwhile
          std::lock_guard lock(mutex);
          for (const auto& line : listed) shown.insert(line.substr(line.rfind(' ') + 1));
        }
      });
    }
    WaitUntil([&] { return ready.load() >= kSenders + 1; }, std::chrono::seconds(10),
              std::chrono::milliseconds(5));
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(20, roundMs)(random)));
    daemon.Kill();
    stop.store(true);
    for (auto& t : senders) t.join();
    recipient.join();

    ASSERT_EQ(daemon.Restart(), 0);
    ASSERT_TRUE(daemon.Alive()) << "the file no longer opens";
    std::set<std::string> after;
    for (int s = 0; s < kSenders; ++s) {
      const std::string nick = "s" + std::to_string(s);
      LineClient client = Join(daemon.port(), nick);
      ASSERT_TRUE(client.IsOpen()) << nick << " cannot log in after the restart";
      std::vector<std::string> ids;
      for (const auto& line : ListStored(client, nick)) {
        ASSERT_NE(line, "(no end mark)");
        const std::string text = line.substr(line.rfind(' ') + 1);
        EXPECT_TRUE(after.insert(text).second) << "listed twice: " << text;
        ids.push_back(line.substr(4, line.find(' ', 4) - 4));
      }
      // Tidy up so later lists stay short.
      for (const auto& id : ids) client.SendLine("469 " + id);
      ListStored(client, nick);
    }
    std::size_t lost = 0;
    for (const auto& text : shown) {
      if (!after.count(text) && !deliveredCount.count(text)) {
        ++lost;
        ADD_FAILURE() << "shown before the kill, gone after it: " << text;
        if (lost > 5) break;
      }
    }
    for (const auto& [text, times] : deliveredCount) {
      EXPECT_EQ(times, 1) << "delivered " << times << " times: " << text;
      EXPECT_FALSE(after.count(text)) << "delivered, yet still stored: " << text;
    }
    EXPECT_FALSE(shown.empty());
  }
  EXPECT_EQ(daemon.Stop(), 0);
}

// A disk that fills while the server runs (a file size limit on the daemon): a store is not
// acknowledged (its connection's next line is not read) until it is in the file. One that the
// file never takes ends its connection after the writer's patience, so after a kill -9 the file
// holds every message a 467 showed; one that the file takes once there is room is acknowledged.
TEST(StoredFileE2E, AStoreTheFullDiskCannotTakeIsNeverAcknowledged) {
  Daemon daemon;
  ASSERT_EQ(daemon.Start(kConfig), 0);
  LineClient alice = Join(daemon.port(), "alice");
  LineClient bob = Join(daemon.port(), "bob");
  for (int i = 0; i < 3; ++i) alice.SendLine("468 alice bob" + kTail + "before " + std::to_string(i));
  ASSERT_EQ(ListStored(alice, "alice").size(), 3u);

  rlimit tiny{1, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_FSIZE, &tiny, nullptr), 0);
  alice.SendLine("468 alice bob" + kTail + "never written");
  alice.SendLine("467");
  bob.SendLine("127 bob not held");  // others go on meanwhile
  EXPECT_EQ(bob.ReadLine(), "028 bob not held\r\n");
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_FALSE(alice.ReadLine(std::chrono::seconds(15)));  // no 487: the connection ends instead
  EXPECT_TRUE(alice.WaitClosed(std::chrono::seconds(1)));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::seconds(9));

  LineClient again = Join(daemon.port(), "alice");
  EXPECT_EQ(ListStored(again, "alice").size(), 3u);  // taken back
  again.SendLine("468 alice bob" + kTail + "written late");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  rlimit room{RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_FSIZE, &room, nullptr), 0);
  const Lines shown = ListStored(again, "alice");
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_TRUE(again.IsOpen());
  daemon.Kill();
  ASSERT_EQ(daemon.Restart(), 0);
  LineClient back = Join(daemon.port(), "alice");
  EXPECT_EQ(ListStored(back, "alice"), shown);
  EXPECT_EQ(daemon.Stop(), 0);
}

TEST(StoredFileE2E, AFileThatIsNotADatabaseStopsTheStart) {
  Daemon daemon;
  daemon.dir().WriteFile("stored.db", "not a database, just some text that is long enough\n");
  EXPECT_NE(daemon.Start(kConfig), 0);
  const std::string said = daemon.LauncherOutput();
  EXPECT_NE(said.find(daemon.dir().path() + "/stored.db is not a stored-messages database"),
            std::string::npos)
      << said;
  LineClient probe;
  EXPECT_FALSE(probe.Connect(daemon.port()));
}

TEST(StoredFileE2E, TheCapsEndTheStoringConnectionAtTheirSetting) {
  Daemon daemon;
  ASSERT_EQ(daemon.Start(kConfig + "MaxStoredMessagesPerSender=2\nMaxStoredMessages=3\n"), 0);
  LineClient alice = Join(daemon.port(), "alice");
  alice.SendLine("468 alice bob" + kTail + "1");
  alice.SendLine("468 alice bob" + kTail + "2");
  EXPECT_EQ(ListStored(alice, "alice").size(), 2u);
  alice.SendLine("468 alice bob" + kTail + "3");
  EXPECT_TRUE(alice.WaitClosed());
  LineClient bob = Join(daemon.port(), "bob");
  bob.SendLine("468 bob alice" + kTail + "fits in all");
  EXPECT_EQ(ListStored(bob, "bob").size(), 1u);
  LineClient carol = Join(daemon.port(), "carol");
  carol.SendLine("468 carol alice" + kTail + "one past the whole list");
  EXPECT_TRUE(carol.WaitClosed());
  EXPECT_EQ(daemon.Stop(), 0);
}

}  // namespace
}  // namespace korvane::testing
