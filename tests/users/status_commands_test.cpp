/*
 * Sends status lines (016) and status messages (156) from fake clients and checks three results:
 * what each connection receives, what the sender's record holds, and what the report file and
 * later user lists show. Send returns whether the connection survived the line, and Lines hands
 * over what arrived since the previous call, so the order of sends and reads matters. Each test
 * starts its own server, and the last one runs logins against message changes from a second
 * thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "config/ini_file.h"
#include "support/fake_client.h"
#include "support/ini_load.h"
#include "support/login.h"

namespace korvane::testing {
namespace {

using Lines = std::vector<std::string>;

// Ann sends one line after another; who hears what, and what her record holds afterwards.
TEST(StatusCommands, BroadcastsReachEveryRecordNotInStateFour) {
  ServerFixture fx;
  auto& gone = fx.Connect();
  ASSERT_TRUE(fx.Send(gone, LoginLine("Dora")));
  fx.Disconnect(gone);  // offline entry
  auto& ann = fx.Connect();
  ASSERT_TRUE(fx.Send(ann, LoginLine("Ann", 2)));
  auto& bob = fx.Online("Bob", 1);
  auto& away = fx.Online("Carl", 4);
  auto& odd = fx.Online("Eve", 7);  // any value but 4 is online
  auto& guest = fx.Connect();
  // Login traffic is discarded here, because the steps compare whole outputs and would otherwise
  // see it in the first one.
  fx.DrainAll();

  // Longer than a record keeps: the broadcast carries all 300 characters, while the stored message
  // is the first 255.
  const std::string longText(300, 'm');
  struct Step {
    std::string line;
    Lines toOnline;  // what Ann (while not in state 4), Bob and Eve receive
    bool annHears;
    int status;
    std::string message;
  };
  // The rows share one record, so each starts from what the row before left. A status is relayed
  // as typed but stored as a number: "$1" is sent on unchanged and stored as 1. The new status
  // already counts when recipients are chosen, so Ann misses her own "016 4" but hears "016 0".
  // States 1, 3 and 4 keep the message, and 0 clears it.
  const Step steps[] = {
      {"156 busy", {"872 Ann busy\r\n"}, true, 2, "busy"},
      {"156 " + longText, {"872 Ann " + longText + "\r\n"}, true, 2, longText.substr(0, 255)},
      {"156", {"872 Ann \r\n"}, true, 2, ""},
      {"156 back soon", {"872 Ann back soon\r\n"}, true, 2, "back soon"},
      {"016 $1", {"016 Ann $1\r\n"}, true, 1, "back soon"},
      {"016  3", {"016 Ann  3\r\n"}, true, 3, "back soon"},
      {"016 4", {"016 Ann 4\r\n"}, false, 4, "back soon"},
      {"156 hidden", {"872 Ann hidden\r\n"}, false, 4, "hidden"},
      {"016 0", {"016 Ann 0\r\n"}, true, 0, ""},
      {"016 -9", {"016 Ann -9\r\n"}, true, -9, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    ASSERT_TRUE(fx.Send(ann, step.line));
    EXPECT_EQ(ann.Lines(), step.annHears ? step.toOnline : Lines{});
    EXPECT_EQ(bob.Lines(), step.toOnline);
    EXPECT_EQ(odd.Lines(), step.toOnline);
    EXPECT_TRUE(away.Lines().empty());
    EXPECT_TRUE(guest.Lines().empty());
    EXPECT_EQ(ann.record->Status.load(), step.status);
    EXPECT_EQ(ann.record->StatusMessage.str(), step.message);
    EXPECT_FALSE(ann.Closed());
  }
}

TEST(StatusCommands, StatusThatIsNotANumberEndsTheConnectionAndChangesNothing) {
  // A rejected line closes Ann, so each one needs a fresh server. "2x" shows that leading digits
  // are not enough, and 99999999999 does not fit in 32 bits.
  for (std::string_view line : {"016 abc", "016", "016 2x", "016 99999999999"}) {
    SCOPED_TRACE(line);
    ServerFixture fx;
    auto& ann = fx.Online("Ann", 2);
    auto& bob = fx.Online("Bob");
    EXPECT_FALSE(fx.Send(ann, line));
    EXPECT_TRUE(ann.Closed());
    EXPECT_TRUE(ann.Lines().empty());
    EXPECT_TRUE(bob.Lines().empty());
    EXPECT_EQ(ann.record->Status.load(), 2);
  }
}

TEST(StatusCommands, AClosedRecipientDoesNotStopTheBroadcast) {
  ServerFixture fx;
  auto& ann = fx.Online("Ann");
  auto& bob = fx.Online("Bob");
  auto& cora = fx.Online("Cora");
  bob.conn->Disconnect();  // closing; its disconnect handling has not run yet
  // Bob joined between the other two, so a walk that stopped at him would miss Ann or Cora,
  // whichever end it began from.
  EXPECT_TRUE(fx.Send(ann, "156 hi"));
  EXPECT_EQ(cora.Lines(), Lines{"872 Ann hi\r\n"});
  EXPECT_EQ(ann.Lines(), Lines{"872 Ann hi\r\n"});
  EXPECT_FALSE(ann.Closed());
}

// Only states 1 to 3 show their message in a later user list.
TEST(StatusCommands, LaterLoginListsTheMessageOnlyInStatesOneToThree) {
  for (const char* status : {"0", "1", "3", "4", "5"}) {
    SCOPED_TRACE(status);
    ServerFixture fx;
    auto& ann = fx.Connect();
    ASSERT_TRUE(fx.Send(ann, LoginLine("Ann", 1)));
    ASSERT_TRUE(fx.Send(ann, std::string("016 ") + status));
    // Sent after the status because "016 0" would clear an earlier message. Bob connects later
    // still, so he can only get this line from his list.
    ASSERT_TRUE(fx.Send(ann, "156 busy"));
    auto& bob = fx.Connect();
    ASSERT_TRUE(fx.Send(bob, LoginLine("Bob")));
    const auto lines = bob.Lines();
    const bool listed = std::find(lines.begin(), lines.end(), "872 Ann busy\r\n") != lines.end();
    EXPECT_EQ(listed, status[0] >= '1' && status[0] <= '3');
  }
}

TEST(StatusCommands, ReportFileFollowsLoginMessageStatusAndDisconnect) {
  ServerFixture fx("[General]\nSaveUsersListToFile=1\n");
  auto& ann = fx.Connect();
  auto& bob = fx.Connect();
  ASSERT_TRUE(fx.Send(bob, LoginLine("bob", 3)));
  struct Step {
    std::string line;  // empty: disconnect
    std::string value;
  };
  // Values are "status;message". Only the first semicolon separates, so the message "a;b=c" comes
  // back whole, and a disconnect leaves "4;" without it.
  const Step steps[] = {
      {LoginLine("Ann", 2), "2;"}, {"156 busy", "2;busy"},
      {"016 1", "1;busy"},         {"016 0", "0;"},
      {"156 a;b=c", "0;a;b=c"},    {"", "4;"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    if (step.line.empty()) {
      fx.Disconnect(ann);
    } else {
      ASSERT_TRUE(fx.Send(ann, step.line));
    }
    // Read again after every step, so the file must be up to date by the time Send or Disconnect
    // returns.
    const auto doc = LoadIniFile(fx.ReportPath());
    EXPECT_EQ(doc.Get("Users", "Ann"), step.value);
    EXPECT_EQ(doc.Get("Users", "bob"), "3;");
  }
}

TEST(StatusCommands, ALoginDuringAMessageChangeHearsItOnce) {
  ServerFixture fx;
  auto& alice = fx.Online("alice", 2);
  std::thread changes([&] {
    for (int i = 0; i < 300; ++i) fx.Send(alice, "156 m" + std::to_string(i));
  });
  std::vector<FakeUser*> joined;
  for (int i = 0; i < 60; ++i) {
    FakeUser& user = fx.Connect();
    fx.Send(user, LoginLine("u" + std::to_string(i)));
    joined.push_back(&user);
  }
  // All changes must be finished before the outputs are read, or a late duplicate could be missed.
  changes.join();
  for (FakeUser* user : joined) {
    std::vector<std::string> notices;
    for (const auto& line : user->Lines()) {
      if (line.rfind("872 alice ", 0) == 0) notices.push_back(line);
    }
    // Every message number is used once, so two equal lines mean one change was heard twice.
    // Sorting puts equal lines side by side for adjacent_find; a user with no notices passes too.
    std::sort(notices.begin(), notices.end());
    EXPECT_EQ(std::adjacent_find(notices.begin(), notices.end()), notices.end());
  }
}

}  // namespace
}  // namespace korvane::testing
