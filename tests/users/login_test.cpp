/*
 * Drives 112 login lines through a server fixture and fake connections, and checks what comes
 * back, what the other users hear and what the user table holds afterwards. One test calls the
 * line check directly; the others send whole lines, so the checks, the table, the announcements
 * and the report work together as they do for a client. A fixture carries its own configuration,
 * table and connections, so the tests build a fresh one per case or round. The order of the setup
 * matters, because records are listed by their place in the table and output left from the setup
 * would mix with the replies under test.
 */
#include "users/login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/ini_file.h"
#include "support/fake_client.h"
#include "support/ini_load.h"
#include "support/login.h"
#include "support/wait_until.h"
#include "users/user_lines.h"

namespace korvane::testing {
namespace {

const std::string kVersionError = "128 System Incompatible Korvane client or server version\r\n";
const std::string kBanned = "128 System Your IP is banned, find another server.\r\n";
const std::string kBadIP = "128 System Connections from your IP not allowed on this server.\r\n";
const std::string kBadNick = "128 System Your nick is not allowed here.\r\n";
// Day zero of TDateTime. A 113 line ends with two dates, login and disconnect, and the one that
// does not apply shows this value: the second for a live record, the first for an offline entry.
const std::string kZeroDate = "30-12-1899 00:00:00";

// A 112 line from the sixteen default fields with some of them replaced, ending in '|'.
std::string Login(std::map<int, std::string> changed = {}, std::string_view tail = "") {
  // Sixteen fields give the sixteen bars a valid line needs. Index 0 is the nick, 5 the client id,
  // 15 the state; 6, 7, 11, 12 and 15 must be numbers.
  std::vector<std::string> f = {"Ann", "f1", "f2",  "f3", "f4", "cid", "0",   "0",
                                "f8",  "f9", "f10", "0",  "0",  "f13", "f14", "0"};
  // The index is not checked, so a key must lie between 0 and 15.
  for (auto& [index, value] : changed) f[static_cast<std::size_t>(index)] = value;
  std::string line = "112 ";
  for (const auto& field : f) line.append(field).append("|");
  return line.append(tail);
}

// The nicks in table order, oldest place first. A connection that has not logged in, or was
// refused and is not yet disconnected, shows up as an empty string.
std::vector<std::string> NicksInTable(ServerFixture& fx) {
  std::lock_guard lock(fx.ctx().UsersTable.mutex);
  std::vector<std::string> nicks;
  for (const auto& r : fx.ctx().UsersTable.RecordsLocked()) nicks.push_back(r->Nick.str());
  return nicks;
}

TEST(LoginLineCheck, CountsBarsAndChecksNickAndNumbers) {
  struct Case {
    std::string args;
    bool valid;
  };
  auto args = [](std::map<int, std::string> changed, std::string_view tail = "") {
    // Drops "112 ", since the check takes what follows the command.
    return Login(std::move(changed), tail).substr(4);
  };
  // The pairs of cases mark the edges: index 6 takes a 32-bit integer, 7 takes 0 to 2, 11 and 12
  // take -1 to 72, and 15 takes 0 to 3. "$1F" passes as hexadecimal and " 3" with its leading
  // blank. A nick fails if it contains "system" anywhere in any letter case, so "mysystem" is
  // refused while "Syste" passes.
  const Case cases[] = {
      {args({}), true},
      {args({}, "anything after the last bar"), true},
      {args({}).substr(0, args({}).size() - 1), false},  // 15 bars
      {args({}, "x|"), false},                           // 17 bars
      {"", false},
      {std::string(16, '|'), false},  // empty numbers
      {args({{0, "An n"}}), false},
      {args({{0, "mysystem"}}), false},
      {args({{0, "SYSTEMx"}}), false},
      {args({{0, "sYsTeM"}}), false},
      {args({{0, "Syste"}}), true},
      {args({{0, ""}}), true},  // refused later, with 510
      {args({{6, "abc"}}), false},
      {args({{6, ""}}), false},
      {args({{6, "$1F"}}), true},
      {args({{6, "-2147483648"}}), true},
      {args({{6, "2147483648"}}), false},
      {args({{7, "-1"}}), false},
      {args({{7, "2"}}), true},
      {args({{7, "3"}}), false},
      {args({{11, "-1"}}), true},
      {args({{11, "72"}}), true},
      {args({{11, "-2"}}), false},
      {args({{11, "73"}}), false},
      {args({{12, "-1"}}), true},
      {args({{12, "72"}}), true},
      {args({{12, "-2"}}), false},
      {args({{12, "73"}}), false},
      {args({{15, "3"}}), true},
      {args({{15, " 3"}}), true},
      {args({{15, "4"}}), false},
      {args({{15, "-1"}}), false},
      {args({{15, "x"}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidLoginLine(c.args), c.valid) << c.args;
}

// The first reply decides which check caught the line, so mixing faults shows the order.
TEST(Login, FirstReplyFollowsTheOrderOfTheChecks) {
  const std::string ban = "[Ban]\n1=bad|\n";
  const std::string ipOnly = "[General]\nIPFiltering=1\n[IPAllow]\n1=10.0.0.1\n";
  const std::string ipOk = "[General]\nIPFiltering=1\n[IPAllow]\n1=10.0.0.1\n2=127.0.0.1\n";
  const std::string nickOnly = "[General]\nNickFiltering=1\n[NickAllow]\nAnn=cid|127.0.0.*\n";
  // The filter is on with no nick allowed, so a banned user fails both checks and the reply shows
  // which one ran first.
  const std::string banAndNick = "[General]\nNickFiltering=1\n[Ban]\n1=bad|\n";
  const std::string own = "[General]\nBanMessage=Go away\n[Ban]\n1=|127.0.0.1\n";
  const std::string longNick = "abcdefghijklmnopqrst";  // online, 20 characters
  struct Case {
    const char* what;
    std::string config;
    std::string line;
    std::string first;
  };
  // Read together, the mixed cases fix this order: form of the line, IP filter, empty or taken
  // nick, ban, '#' in the nick, nick filter. Moving a check in the login code changes the reply of
  // at least one case here.
  const Case cases[] = {
      {"valid", "", Login(), "212\r\n"},
      {"15 bars", "", Login().substr(0, Login().size() - 1), kVersionError},
      {"space in nick", "", Login({{0, "A b"}}), kVersionError},
      {"bad number before taken nick", "", Login({{0, "Taken"}, {7, "-1"}}), kVersionError},
      {"bad line before bad IP", ipOnly, Login({{15, "4"}}), kVersionError},
      {"bad IP", ipOnly, Login(), kBadIP},
      {"bad IP before taken nick", ipOnly, Login({{0, "Taken"}}), kBadIP},
      {"IP allowed", ipOk, Login(), "212\r\n"},
      {"empty nick", "", Login({{0, ""}}), "510\r\n"},
      {"taken nick", "", Login({{0, "Taken"}}), "510\r\n"},
      {"letter case counts", "", Login({{0, "taken"}}), "212\r\n"},
      {"taken once cut to 20", "", Login({{0, longNick + "uvwxy"}}), "510\r\n"},
      {"taken nick before ban", ban, Login({{0, "Taken"}, {5, "bad"}}), "510\r\n"},
      {"banned", ban, Login({{5, "bad"}}), kBanned},
      {"own ban message", own, Login(), "128 System Go away\r\n"},
      {"ban before '#'", ban, Login({{0, "a#b"}, {5, "bad"}}), kBanned},
      {"'#' in nick", "", Login({{0, "a#b"}}), "510\r\n"},
      {"'#' before nick filter", nickOnly, Login({{0, "a#b"}}), "510\r\n"},
      {"ban before nick filter", banAndNick, Login({{5, "bad"}}), kBanned},
      {"nick filter refuses", nickOnly, Login({{0, "Bob"}}), kBadNick},
      {"nick filter allows", nickOnly, Login(), "212\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerFixture fx(c.config);
    // These two hold the nicks that the 510 cases collide with. The second is exactly 20
    // characters, so a 25-character nick that starts with it matches once cut.
    fx.Online("Taken", 1);
    fx.Online(longNick);
    auto& user = fx.Connect();
    EXPECT_TRUE(fx.Send(user, c.line));
    const auto lines = user.Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], c.first);
    if (c.first == "212\r\n") {
      EXPECT_FALSE(user.Closed());
      EXPECT_FALSE(user.record->Nick.empty());
    } else {
      EXPECT_EQ(lines.size(), 1u);  // one line, then closed
      EXPECT_TRUE(user.Closed());
      EXPECT_TRUE(user.record->Nick.empty());
      EXPECT_EQ(user.record->Status.load(), 4);
      fx.Disconnect(user);
      // A refused connection never got a nick, so its departure leaves no offline entry behind.
      EXPECT_EQ(NicksInTable(fx), (std::vector<std::string>{"Taken", longNick}));
    }
  }
}

// Everything the new user and the others receive, with a clock the test controls.
TEST(Login, AcceptedLoginSendsAckAnnouncementTopicAndTheWholeList) {
  ServerFixture fx("[General]\nDefaultTopic=Welcome all\n");
  TDateTime now = EncodeDateTime(2024, 3, 5, 14, 7, 9);
  // The lambda reads the local variable, so assigning to it moves the server's clock from that
  // point on.
  fx.ctx().now = [&now] { return now; };
  const std::string t0 = "05-03-2024 14:07:09";

  auto& bob = fx.Connect();
  ASSERT_TRUE(fx.Send(bob, LoginLine("Bob", 2)));
  ASSERT_TRUE(fx.Send(bob, "156 at lunch"));
  auto& cara = fx.Connect();
  ASSERT_TRUE(fx.Send(cara, LoginLine("Cara", 1)));
  now = EncodeDateTime(2024, 3, 5, 14, 8, 0);
  // Never logs in, yet it has a record: Ann's list shows it with an empty nick and state 4, and it
  // hears her announcement too.
  auto& guest = fx.Connect("10.1.2.3");
  auto& ann = fx.Connect();
  auto& dan = fx.Connect();
  ASSERT_TRUE(fx.Send(dan, LoginLine("Dan", 3)));  // state 3 without a message: no 872
  now = EncodeDateTime(2024, 3, 5, 23, 59, 59);
  fx.Disconnect(cara);  // leaves an offline entry at the end of the table
  // Throws away the output of the setup, so that the comparisons below see just what Ann's login
  // causes.
  fx.DrainAll();

  now = EncodeDateTime(2024, 12, 31, 0, 0, 1);
  // Ann connected at 14:08:00 on 5 March, but her line must carry the time of this login. The text
  // after the last bar must not show up anywhere.
  ASSERT_TRUE(fx.Send(ann,
                      "112 Ann|first|second|third|fourth|client-7|-5|2|eight|nine|ten|-1|72|"
                      "thirteen|fourteen|1|ignored"));

  const std::string annLine =
      "113 Ann|first|second|third|fourth|client-7|-5|2|eight|nine|ten|-1|72|thirteen|fourteen|1|"
      "127.0.0.1|31-12-2024 00:00:01|" +
      kZeroDate + "|\r\n";
  // The list runs from the end of the table to its start. Cara's offline entry was appended last
  // and comes first; Bob, who connected first, comes last, followed by his status message. Dan has
  // state 3 but no message, so no 872 follows his line.
  const std::vector<std::string> expected = {
      "212\r\n",
      "128 System Welcome all\r\n",
      "113 Cara|f1|f2|f3|f4|cid|0|0|f8|f9|f10|0|0|f13|f14|4|127.0.0.1|" + kZeroDate +
          "|05-03-2024 23:59:59|\r\n",
      "113 Dan|f1|f2|f3|f4|cid|0|0|f8|f9|f10|0|0|f13|f14|3|127.0.0.1|05-03-2024 14:08:00|" +
          kZeroDate + "|\r\n",
      annLine,
      "113 ||||||0|0||||0|0|||4|10.1.2.3|05-03-2024 14:08:00|" + kZeroDate + "|\r\n",
      "113 Bob|f1|f2|f3|f4|cid|0|0|f8|f9|f10|0|0|f13|f14|2|127.0.0.1|" + t0 + "|" + kZeroDate +
          "|\r\n",
      "872 Bob at lunch\r\n",
  };
  EXPECT_EQ(ann.Lines(), expected);
  for (FakeUser* other : {&bob, &guest, &dan}) {
    EXPECT_EQ(other->Lines(), std::vector<std::string>{annLine});
  }
  EXPECT_EQ(ann.record->Status.load(), 1);
}

TEST(Login, FieldsAreStoredCutToTheirCapacity) {
  // Indexed like the login fields; 0 marks a number, which has no text capacity.
  const std::size_t capacity[] = {20, 20, 40, 40, 20, 25, 0, 0, 100, 40, 40, 0, 0, 40, 40};
  // Spellings the number parser accepts: "$1F" is stored as 31 and "x2A" as 42, and the 113 line
  // shows them in plain decimal.
  const std::map<int, std::string> numbers = {{6, "$1F"}, {7, "+1"}, {11, "x2A"}, {12, " -1"}};
  const std::map<int, std::string> shown = {{6, "31"}, {7, "1"}, {11, "42"}, {12, "-1"}};
  std::map<int, std::string> fields = numbers;
  std::string expected = "113 ";
  // Stops before index 15, the state. Each text field gets its own letter and five characters too
  // many, so text that spills into a neighbour or is cut at the wrong place shows at once.
  for (int i = 0; i < 15; ++i) {
    const char letter = static_cast<char>('a' + i);
    if (capacity[i] > 0) {
      fields[i] = std::string(capacity[i] + 5, letter);
      expected += std::string(capacity[i], letter) + "|";
    } else {
      expected += shown.at(i) + "|";
    }
  }
  ServerFixture fx;
  auto& user = fx.Connect();
  ASSERT_TRUE(fx.Send(user, Login(fields)));
  ASSERT_EQ(user.Lines().front(), "212\r\n");
  std::lock_guard lock(fx.ctx().UsersTable.mutex);
  // Compares just the start of the line, because the state, the address and the real login time
  // follow.
  EXPECT_EQ(BuildUserDescriptionLine(*user.record).substr(0, expected.size()), expected);
}

TEST(Login, ReturningUserReplacesTheOfflineEntryEvenWhenRefused) {
  for (bool banned : {false, true}) {
    SCOPED_TRACE(banned ? "banned" : "accepted");
    ServerFixture fx(banned ? "[Ban]\n1=bad|\n" : "");
    auto& first = fx.Connect();
    ASSERT_TRUE(fx.Send(first, LoginLine("Ann", 2)));
    fx.Disconnect(first);
    // Added after Ann's offline entry, so the order of the nicks later tells a new record at the
    // end from the old one at the front.
    fx.Online("Bob");
    ASSERT_EQ(NicksInTable(fx), (std::vector<std::string>{"Ann", "Bob"}));

    auto& again = fx.Connect();
    ASSERT_TRUE(fx.Send(again, LoginLine("Ann", 0, banned ? "bad" : "cid")));
    const auto lines = again.Lines();
    if (banned) {
      EXPECT_EQ(lines, std::vector<std::string>{kBanned});
      // The old entry is taken before the ban is checked, so it is gone although the login failed.
      // The empty nick is the refused connection's own record, still in the table.
      EXPECT_EQ(NicksInTable(fx), (std::vector<std::string>{"Bob", ""}));
      continue;
    }
    EXPECT_EQ(NicksInTable(fx), (std::vector<std::string>{"Bob", "Ann"}));
    const auto annLines = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("113 Ann|", 0) == 0;
    });
    EXPECT_EQ(annLines, 1);
  }
}

// A live record in state 4 (its user sent 016 4) is not an offline entry, even when it is the
// newest record of that nick.
TEST(Login, LiveRecordInStateFourIsNeverTakenForAnOfflineEntry) {
  ServerFixture fx;
  auto& first = fx.Connect();
  ASSERT_TRUE(fx.Send(first, LoginLine("Ann")));
  fx.Disconnect(first);              // offline entry
  auto& away = fx.Online("Ann", 4);  // newer, still connected
  auto& bob = fx.Online("Bob");
  auto& again = fx.Connect();
  ASSERT_TRUE(fx.Send(again, LoginLine("Ann", 1)));
  EXPECT_EQ(again.Lines().front(), "212\r\n");
  // The first "Ann" is the live record in state 4. The offline entry that stood before it is gone,
  // and the new login is at the end.
  EXPECT_EQ(NicksInTable(fx), (std::vector<std::string>{"Ann", "Bob", "Ann"}));
  // The lookup passes over the record in state 4, which is also why that record does not make the
  // nick taken.
  EXPECT_EQ(fx.ctx().UsersTable.FindOnlineUser("Ann"), again.record);
  EXPECT_FALSE(away.Closed());
  EXPECT_TRUE(away.Lines().empty());  // same nick: no announcement
  EXPECT_EQ(bob.Lines().size(), 1u);
}

// A connection that logs in again first leaves under the nick it had, whatever the new login
// makes of it: the others hear "016 <nick> 4" and the nick stays as an offline entry.
TEST(Login, RepeatedLoginOnALoggedInConnectionIsADepartureFirst) {
  struct Case {
    const char* name;
    std::string again;                 // the second 112 of Ann's connection
    std::vector<std::string> annGets;  // what that connection gets, up to the 212 at most
    bool closed;
    std::vector<std::string> nicksAfter;  // the table once Ann's connection is handled
  };
  // With a free nick the connection keeps its record in second place, now as Bea, and Ann's
  // offline entry is appended behind it. In the refused cases that record goes at the disconnect,
  // leaving Bob and the entry.
  const Case cases[] = {
      {"same nick", LoginLine("Ann"), {"510\r\n"}, true, {"Bob", "Ann"}},
      {"malformed", "112 Ann|", {kVersionError}, true, {"Bob", "Ann"}},
      {"free nick", LoginLine("Bea", 2), {"212\r\n"}, false, {"Bob", "Bea", "Ann"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture fx;
    auto& bob = fx.Connect();
    ASSERT_TRUE(fx.Send(bob, LoginLine("Bob")));
    auto& ann = fx.Connect();
    ASSERT_TRUE(fx.Send(ann, LoginLine("Ann", 1)));
    ASSERT_TRUE(fx.Send(ann, "156 at lunch"));
    fx.DrainAll();

    fx.Send(ann, c.again);
    const auto annLines = ann.Lines();
    ASSERT_FALSE(annLines.empty());
    EXPECT_EQ(annLines.front(), c.annGets.front());
    EXPECT_EQ(ann.Closed(), c.closed);
    const auto bobLines = bob.Lines();
    ASSERT_FALSE(bobLines.empty());
    EXPECT_EQ(bobLines[0], "016 Ann 4\r\n");  // before anything about the new login
    if (!c.closed) {
      ASSERT_EQ(bobLines.size(), 2u);
      EXPECT_EQ(bobLines[1].rfind("113 Bea|", 0), 0u);
      // Bea's list: Ann's offline entry, without the old status message; Bea's own record at 2.
      EXPECT_NE(std::find_if(annLines.begin(), annLines.end(),
                             [](const std::string& l) {
                               return l.rfind("113 Ann|", 0) == 0 &&
                                      l.find("|4|127.0.0.1|" + kZeroDate + "|") !=
                                          std::string::npos;
                             }),
                annLines.end());
      // The message set before the second login must have gone from both the offline entry and the
      // record that is now Bea's.
      for (const auto& line : annLines) EXPECT_EQ(line.find("at lunch"), std::string::npos) << line;
    } else {
      EXPECT_EQ(bobLines.size(), 1u);
      fx.Disconnect(ann);
      EXPECT_TRUE(bob.Lines().empty());  // told once, not again at the close
    }
    EXPECT_EQ(NicksInTable(fx), c.nicksAfter);
    EXPECT_EQ(fx.ctx().UsersTable.FindOnlineUser("Ann"), nullptr);
    EXPECT_NE(fx.ctx().UsersTable.FindOfflineEntry("Ann"), nullptr);
  }
}

// Two connections log in one nick at the same moment, with and without an offline entry to take,
// and with two long nicks that are one nick once cut.
TEST(Login, RacingLoginsOfOneNickLetExactlyOneIn) {
  // Exactly 20 characters, the capacity of a nick, so the added "x" and "y" are cut off and both
  // logins ask for the same nick.
  const std::string cut = "AnnAnnAnnAnnAnnAnnAn";
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Four rounds cover the combinations: 0 is a short nick without an offline entry, 1 a short
    // nick with one, 2 long nicks without, 3 long nicks with one. Forty rounds run each of them
    // ten times.
    const bool longNicks = round % 4 >= 2;
    const std::string nicks[] = {longNicks ? cut + "x" : "Ann", longNicks ? cut + "y" : "Ann"};
    const std::string stored = longNicks ? cut : "Ann";
    ServerFixture fx;
    if (round % 2 == 1) {
      auto& old = fx.Connect();
      ASSERT_TRUE(fx.Send(old, LoginLine(stored)));
      fx.Disconnect(old);
    }
    // Both connections are made before the threads start, so that nothing but the logins
    // themselves race.
    FakeUser* users[] = {&fx.Connect(), &fx.Connect()};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        // Each thread waits until the other has started too, which brings the two sends as close
        // together as possible.
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        fx.Send(*users[i], LoginLine(nicks[i]));
      });
    }
    for (auto& t : threads) t.join();
    int accepted = 0;
    for (FakeUser* user : users) {
      const auto lines = user->Lines();
      if (lines.front() == "212\r\n") {
        ++accepted;
      } else {
        EXPECT_EQ(lines.back(), "510\r\n");  // perhaps after the winner's announcement
      }
    }
    EXPECT_EQ(accepted, 1);
    auto nicksLeft = NicksInTable(fx);  // the offline entry, if any, is gone
    // Either connection may win, so the order in the table is not fixed. The empty nick is the
    // loser's record, which has not been disconnected.
    std::sort(nicksLeft.begin(), nicksLeft.end());
    EXPECT_EQ(nicksLeft, (std::vector<std::string>{"", stored}));
  }
}

// The report is written after the login, by its own writer: a write that fails costs the login
// nothing, is counted, and is made again once the file can be written.
TEST(Login, FailedReportWriteLeavesTheLoginAndIsMadeAgainLater) {
  ServerFixture fx("[General]\nSaveUsersListToFile=1\n");
  auto& bob = fx.Online("Bob");
  const std::string report = fx.ReportPath();
  // Must stand before the login, so that the first attempt to write the report already fails.
  ASSERT_EQ(::mkdir(report.c_str(), 0700), 0);  // a directory cannot be replaced by a file
  auto& user = fx.Connect();
  EXPECT_TRUE(fx.Send(user, LoginLine("Ann", 2)));
  EXPECT_EQ(user.Lines().front(), "212\r\n");
  EXPECT_FALSE(user.Closed());
  EXPECT_EQ(bob.Lines().size(), 1u);  // the arrival
  EXPECT_FALSE(fx.ctx().report.Flush());
  // At least one, not exactly one: the report's own writer may have tried and failed as well as
  // the explicit flush.
  EXPECT_GE(fx.ctx().report.FailedWrites(), 1u);
  ASSERT_EQ(::rmdir(report.c_str()), 0);
  std::optional<std::string> entry;
  // Nothing here flushes or logs in again, so the line can appear only through the report's own
  // retry. The predicate keeps the last value it read, so a timeout fails at the check below and
  // shows that value. "2;" is state 2 with an empty status message.
  testing::WaitUntil([&] { return (entry = LoadIniFile(report).Get("Users", "Ann")) == "2;"; },
                     std::chrono::seconds(5), std::chrono::milliseconds(50));
  EXPECT_EQ(entry, "2;");
}

}  // namespace
}  // namespace korvane::testing
