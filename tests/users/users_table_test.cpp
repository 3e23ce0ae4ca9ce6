/*
 * Checks the users table first by itself, with handmade records, and then through a server fixture
 * whose clients connect and leave. Lookups combine an exact nick with a status test, where 4 means
 * offline, and table order settles ties. The lifecycle tests disconnect one client and then
 * compare what the others heard, which records remain, or what the report file says.
 */
#include "users/users_table.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/fake_client.h"
#include "support/ini_load.h"

namespace korvane::testing {
namespace {

// The record belongs to no table until it is appended, and the nick is cut to 20 characters when
// assigned.
UserRef Record(std::string_view nick, int status) {
  auto record = std::make_shared<TUsersHistory>();
  record->Nick = nick;
  record->Status = status;
  return record;
}

TEST(UsersTable, LookupsAreExactAndPreferTheRecordNearestTheEnd) {
  TtblUsers table;
  auto bobOld = Record("bob", 0);
  auto bobNew = Record("bob", 2);
  auto bobGone = Record("bob", 4);
  auto Bob = Record("Bob", 1);
  auto preLogin = Record("", 4);
  // Append order decides the results. Searching from the end for an online "bob" passes bobGone
  // because of its status 4 and stops at bobNew before reaching bobOld.
  for (auto& r : {bobOld, bobNew, bobGone, Bob, preLogin}) table.Append(r);

  EXPECT_EQ(table.FindOnlineUser("bob"), bobNew);
  EXPECT_EQ(table.FindOnlineUser("Bob"), Bob);
  EXPECT_EQ(table.FindOfflineEntry("bob"), bobGone);
  EXPECT_EQ(table.FindOnlineUser("BOB"), nullptr);
  EXPECT_EQ(table.FindOnlineUser(""), nullptr);  // a record before login is never online
  EXPECT_FALSE(table.IsNickFree("bob"));
  EXPECT_TRUE(table.IsNickFree("carol"));
  // The only record with an empty nick has status 4, and only online records occupy a nick.
  EXPECT_TRUE(table.IsNickFree(""));
}

TEST(UsersTable, TwentyOneCharactersNeverMatchAStoredNick) {
  TtblUsers table;
  auto record = std::make_shared<TUsersHistory>();
  record->Nick = "abcdefghijklmnopqrstu";  // cut to 20 when stored
  ASSERT_EQ(record->Nick.size(), 20u);
  table.Append(record);
  // The searched nick is not cut, so its 21 characters differ from the 20 stored.
  EXPECT_EQ(table.FindOnlineUser("abcdefghijklmnopqrstu"), nullptr);
  EXPECT_EQ(table.FindOnlineUser("abcdefghijklmnopqrst"), record);
}

TEST(UsersTable, RemoveTakesOnlyThatRecord) {
  TtblUsers table;
  // Both records have the same nick and status, so only their addresses tell Remove which one to
  // take.
  auto a = Record("a", 0);
  auto b = Record("a", 0);
  table.Append(a);
  table.Append(b);
  EXPECT_TRUE(table.Remove(b.get()));
  // The test still holds b, so its pointer stays valid after the removal and the second call
  // simply finds nothing.
  EXPECT_FALSE(table.Remove(b.get()));
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_EQ(table.FindOnlineUser("a"), a);
}

class LifecycleTest : public ::testing::Test {
 protected:
  ServerFixture fx;
};

TEST_F(LifecycleTest, ConnectionThatNeverLogsInLeavesNothing) {
  auto& other = fx.Online("bob");
  // Counted once bob is in, so the difference is the guest's record alone, which exists from
  // connecting and not from login.
  const auto before = fx.ctx().UsersTable.Size();
  auto& guest = fx.Connect("10.1.2.3");
  EXPECT_EQ(guest.record->PeerIP.str(), "10.1.2.3");
  EXPECT_EQ(guest.record->Status.load(), 4);
  EXPECT_GT(guest.record->ConnectTime, 0);
  EXPECT_EQ(fx.ctx().UsersTable.Size(), before + 1);
  fx.Disconnect(guest);
  EXPECT_EQ(fx.ctx().UsersTable.Size(), before);
  EXPECT_EQ(RecordOf(*guest.conn), nullptr);
  EXPECT_TRUE(other.Lines().empty());
}

TEST_F(LifecycleTest, LeavingUserIsAnnouncedAndLeavesAnOfflineEntry) {
  auto& ann = fx.Online("ann", 2);
  // Two fields with different fates: the login field is copied to the offline entry, the status
  // message is not.
  ann.record->LoginField8 = "profile";
  ann.record->StatusMessage = "away";
  auto& bob = fx.Online("bob");
  auto& guest = fx.Connect();
  auto& Ann = fx.Online("Ann");
  fx.Disconnect(ann);

  EXPECT_EQ(bob.Lines(), std::vector<std::string>{"016 ann 4\r\n"});
  // The leave notice also reaches a connection that has not logged in, unlike a 016 sent by a
  // user.
  EXPECT_EQ(guest.Lines(), std::vector<std::string>{"016 ann 4\r\n"});
  EXPECT_EQ(Ann.Lines(), std::vector<std::string>{"016 ann 4\r\n"});  // letter case counts
  EXPECT_TRUE(ann.Lines().empty());

  // RecordsLocked needs the table's mutex held for as long as the records are used.
  std::lock_guard lock(fx.ctx().UsersTable.mutex);
  const auto& records = fx.ctx().UsersTable.RecordsLocked();
  // Leaving does not turn the live record into the offline one: it is removed, and a new entry is
  // appended at the end.
  const auto& entry = records.back();
  EXPECT_NE(entry, ann.record);
  EXPECT_EQ(entry->Nick.str(), "ann");
  EXPECT_EQ(entry->Status.load(), 4);
  EXPECT_TRUE(entry->StatusMessage.empty());
  EXPECT_EQ(entry->ConnectTime, 0);
  EXPECT_GT(entry->DisconnectTime, 0);
  EXPECT_EQ(entry->LoginField8.str(), "profile");
  EXPECT_EQ(entry->LiveConnection(), nullptr);
  EXPECT_EQ(std::count(records.begin(), records.end(), ann.record), 0);
}

TEST_F(LifecycleTest, ClosedRecipientsAreSkippedAndTheWalkGoesOn) {
  auto& ann = fx.Online("ann");
  auto& bob = fx.Online("bob");
  auto& carol = fx.Online("carol");
  // Bob's record is still in the table, so the announcement meets a closed connection and must
  // carry on to carol.
  bob.conn->Disconnect();  // closing, its own disconnect not yet run
  fx.Disconnect(ann);
  EXPECT_TRUE(bob.Lines().empty());
  EXPECT_EQ(carol.Lines(), std::vector<std::string>{"016 ann 4\r\n"});
}

TEST_F(LifecycleTest, ReportFileFollowsTheDisconnect) {
  fx.WriteConfig("[General]\nSaveUsersListToFile=1\n");
  auto& ann = fx.Online("ann", 2);
  fx.Disconnect(ann);
  const auto doc = LoadIniFile(fx.ReportPath());
  // The status 2 from login has become 4, and nothing follows the semicolon because the message is
  // empty.
  EXPECT_EQ(doc.Get("Users", "ann"), "4;");
}

}  // namespace
}  // namespace korvane::testing
