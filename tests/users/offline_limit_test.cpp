// The cap on offline entries and the bound on the user list a login sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/ini_file.h"
#include "support/fake_client.h"
#include "support/ini_load.h"
#include "users/login.h"
#include "users/user_lines.h"
#include "users/users_table.h"

namespace korvane::testing {
namespace {

std::string Login(std::string_view nick) {
  return "112 " + std::string(nick) + "|f1|f2|f3|f4|cid|0|0|f8|f9|f10|0|0|f13|f14|0|";
}

// The nicks of the "113" lines among lines, in order.
std::vector<std::string> ListedNicks(const std::vector<std::string>& lines) {
  std::vector<std::string> nicks;
  for (const std::string& line : lines) {
    if (line.rfind("113 ", 0) == 0) nicks.push_back(line.substr(4, line.find('|') - 4));
  }
  return nicks;
}

// An offline entry as a departure leaves it, with every text field at its full length.
UserRef FullEntry(int i) {
  auto r = std::make_shared<TUsersHistory>();
  r->Nick = "n" + std::to_string(i) + std::string(20, 'x');
  const std::string wide(100, 'w');
  ForEachLoginField(
      [&wide](int, auto& field) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(field)>, int32_t>) field = wide;
      },
      *r);
  r->PeerIP = "255.255.255.255";
  r->DisconnectTime = 45000.5;
  r->Status = kStatusOffline;
  return r;
}

// Everything the server has written to user, sending what its queue still holds as it goes
// (there is no loop in these tests).
std::string DrainWhole(FakeUser& user) {
  std::string all;
  for (int idle = 0; idle < 3;) {
    user.conn->Flush();
    std::string more = user.Output();
    idle = more.empty() ? idle + 1 : 0;
    all += more;
  }
  return all;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
       start = end + 2) {
    lines.push_back(text.substr(start, end + 2 - start));
  }
  return lines;
}

TEST(OfflineEntryLimit, PastTheSettingTheOldestOfflineEntryGoesFirst) {
  ServerFixture fx("[General]\nMaxOfflineEntries=3\n");
  auto& online = fx.Online("keeper");
  auto& waiting = fx.Connect();  // not logged in: neither online nor an entry
  const uint64_t firedBefore = OfflineEntryLimitFirings();
  for (const char* nick : {"a", "b", "c"}) fx.Disconnect(fx.Online(nick));
  EXPECT_EQ(OfflineEntryLimitFirings(), firedBefore);  // at the setting, not past it
  {
    std::lock_guard lock(fx.ctx().UsersTable.mutex);
    EXPECT_EQ(fx.ctx().UsersTable.OfflineEntriesLocked(), 3u);
  }
  fx.Disconnect(fx.Online("d"));
  EXPECT_EQ(OfflineEntryLimitFirings(), firedBefore + 1);
  EXPECT_EQ(fx.ctx().UsersTable.FindOfflineEntry("a"), nullptr);
  for (const char* nick : {"b", "c", "d"}) EXPECT_NE(fx.ctx().UsersTable.FindOfflineEntry(nick), nullptr);

  // On the wire: a new login lists the online users and the three newest entries, last first.
  auto& eve = fx.Connect();
  fx.DrainAll();
  ASSERT_TRUE(fx.Send(eve, Login("eve")));
  EXPECT_EQ(ListedNicks(eve.Lines()), (std::vector<std::string>{"eve", "d", "c", "b", "", "keeper"}));
  EXPECT_FALSE(online.Closed());
  EXPECT_FALSE(waiting.Closed());
}

TEST(OfflineEntryLimit, AReturningUserFreesItsPlaceAndZeroTurnsTheCapOff) {
  {
    ServerFixture fx("[General]\nMaxOfflineEntries=2\n");
    fx.Disconnect(fx.Online("a"));
    fx.Disconnect(fx.Online("b"));
    auto& back = fx.Connect();
    ASSERT_TRUE(fx.Send(back, Login("a")));  // takes its entry away
    fx.Disconnect(fx.Online("c"));
    EXPECT_NE(fx.ctx().UsersTable.FindOfflineEntry("b"), nullptr);  // still room for both
    EXPECT_NE(fx.ctx().UsersTable.FindOfflineEntry("c"), nullptr);
  }
  for (const char* setting : {"0", "-5", "lots"}) {  // 0 or less: no cap; not a number: 20000
    SCOPED_TRACE(setting);
    ServerFixture fx(std::string("[General]\nMaxOfflineEntries=") + setting + "\n");
    for (int i = 0; i < 30; ++i) fx.Disconnect(fx.Online("u" + std::to_string(i)));
    std::lock_guard lock(fx.ctx().UsersTable.mutex);
    EXPECT_EQ(fx.ctx().UsersTable.OfflineEntriesLocked(), 30u);
  }
}

// With the report on, an entry that the cap removes leaves the report too, so the report holds
// no more nicks than the table (not every nick ever seen); a nick that another record keeps
// keeps its line.
TEST(OfflineEntryLimit, AnEntryTheCapRemovesLeavesTheReportToo) {
  ServerFixture fx("[General]\nSaveUsersListToFile=1\nMaxOfflineEntries=3\n");
  auto& keeper = fx.Connect();
  ASSERT_TRUE(fx.Send(keeper, Login("keeper")));
  for (int i = 0; i < 20; ++i) {
    auto& user = fx.Connect();
    ASSERT_TRUE(fx.Send(user, Login("u" + std::to_string(i))));
    fx.Disconnect(user);
  }
  auto& back = fx.Connect();
  ASSERT_TRUE(fx.Send(back, Login("u19")));  // online again: its line is the table's
  for (int i = 20; i < 23; ++i) {
    auto& user = fx.Connect();
    ASSERT_TRUE(fx.Send(user, Login("u" + std::to_string(i))));
    fx.Disconnect(user);
  }
  std::vector<std::string> nicks;
  for (const auto& [nick, value] : LoadIniFile(fx.ReportPath()).SectionEntries("Users")) {
    nicks.push_back(nick + "=" + value);
  }
  std::sort(nicks.begin(), nicks.end());
  EXPECT_EQ(nicks, (std::vector<std::string>{"keeper=0;", "u19=0;", "u20=4;", "u21=4;", "u22=4;"}));
}

// The table's running totals match the lines a login really sends.
TEST(OfflineEntryLimit, TheTableKnowsTheSizeOfTheUserList) {
  ServerFixture fx;
  auto& bob = fx.Online("bob", 2);
  fx.ctx().UsersTable.Append(FullEntry(1));
  SetStatusMessage(fx.ctx(), *bob.record, "at lunch");
  fx.Disconnect(fx.Online("gone"));
  fx.Connect();
  auto& eve = fx.Connect();
  fx.DrainAll();
  ASSERT_TRUE(fx.Send(eve, Login("eve")));
  const std::string reply = DrainWhole(eve);
  const std::size_t listStart = reply.find("113 ");
  ASSERT_NE(listStart, std::string::npos);
  EXPECT_EQ(fx.ctx().UsersTable.UserListBytes(), reply.size() - listStart);
  fx.ctx().UsersTable.Remove(fx.ctx().UsersTable.FindOfflineEntry("gone").get());
  std::lock_guard lock(fx.ctx().UsersTable.mutex);
  EXPECT_EQ(fx.ctx().UsersTable.OfflineEntriesLocked(), 1u);
  EXPECT_EQ(fx.ctx().UsersTable.OfflineListBytesLocked(),
            BuildUserDescriptionLine(*FullEntry(1)).size());
}

// Raising MaxOfflineEntries past what the output cap holds cannot make a login's reply pass it:
// the entries give way at half the cap, counting the online users' lines too.
TEST(OfflineEntryLimit, ALoginsReplyFitsHalfTheOutputCapWhateverTheSetting) {
  ServerFixture fx("[General]\nMaxOfflineEntries=2000000000\n");
  auto& talker = fx.Online(std::string(20, 't'), 2);
  SetStatusMessage(fx.ctx(), *talker.record, std::string(255, 'm'));
  const std::size_t lineBytes = BuildUserDescriptionLine(*FullEntry(99999)).size();
  const int count = static_cast<int>(kUserListBudgetBytes / lineBytes) + 500;
  const SettingsSnapshot settings = fx.ctx().settings.Snapshot();
  const uint64_t firedBefore = OfflineEntryLimitFirings();
  for (int i = 0; i < count; ++i) {
    fx.ctx().UsersTable.Append(FullEntry(i));
    KeepUserListBounded(fx.ctx().UsersTable, settings, "10.0.0.1", /*measureLive=*/false);
  }
  EXPECT_GT(OfflineEntryLimitFirings(), firedBefore);
  {
    std::lock_guard lock(fx.ctx().UsersTable.mutex);
    EXPECT_LE(fx.ctx().UsersTable.OfflineListBytesLocked(), kUserListBudgetBytes);
    EXPECT_LT(fx.ctx().UsersTable.OfflineEntriesLocked(), static_cast<std::size_t>(count));
  }
  EXPECT_EQ(fx.ctx().UsersTable.FindOfflineEntry(FullEntry(0)->Nick.str()), nullptr);
  EXPECT_NE(fx.ctx().UsersTable.FindOfflineEntry(FullEntry(count - 1)->Nick.str()), nullptr);

  auto& eve = fx.Connect();
  fx.DrainAll();
  ASSERT_TRUE(fx.Send(eve, Login("eve")));
  const std::string reply = DrainWhole(eve);
  EXPECT_FALSE(eve.Closed());
  const std::size_t listStart = reply.find("113 ");
  EXPECT_LE(reply.size() - listStart, kUserListBudgetBytes);
  const auto lines = SplitLines(reply);
  EXPECT_EQ(ListedNicks(lines).size(), fx.ctx().UsersTable.Size());
  EXPECT_EQ(ListedNicks(lines).back(), talker.record->Nick.str());  // the list is whole
}

}  // namespace
}  // namespace korvane::testing
