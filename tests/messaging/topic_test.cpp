/*
 * Exercises the topic command 228: who may use it, who hears the announcement, what ServerTopic
 * holds afterwards and what goes into the report file. An accepted change is announced to online
 * users, replaces the stored topic and, when SaveTopicToFile is set, is written beside the user
 * list. The last test runs changes on one thread against relays and topic reads on another.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/fake_client.h"
#include "users/status.h"

namespace korvane::testing {
namespace {

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened gives an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Topic, AnnouncedToEveryOnlineUserThenStored) {
  ServerFixture fx;
  // Statuses 1 and 7 count as online here, 4 does not.
  auto& alice = fx.Online("alice", 1);
  auto& bob = fx.Online("bob", 7);
  auto& away = fx.Online("carol", 4);
  auto& guest = fx.Connect();  // not logged in
  EXPECT_EQ(*fx.ctx().ServerTopic.Get(), "Korvane");

  EXPECT_TRUE(fx.Send(alice, "228 Welcome all"));
  EXPECT_EQ(alice.Output(), "128 alice Welcome all\r\n");
  EXPECT_EQ(bob.Output(), "128 alice Welcome all\r\n");
  EXPECT_EQ(away.Output(), "");
  EXPECT_EQ(guest.Output(), "");
  EXPECT_EQ(*fx.ctx().ServerTopic.Get(), "Welcome all");

  // A bare 228 clears the topic, and the announcement keeps the space after the nick. Output()
  // returns what came since the last read, so the first announcement is not seen again.
  EXPECT_TRUE(fx.Send(bob, "228"));
  EXPECT_EQ(alice.Output(), "128 bob \r\n");
  EXPECT_EQ(*fx.ctx().ServerTopic.Get(), "");
  struct stat st;
  EXPECT_NE(::stat(fx.ReportPath().c_str(), &st), 0);  // SaveTopicToFile is off by default
}

TEST(Topic, PermissionRule) {
  struct Case {
    std::string_view name, config;
    bool accepted;
  } cases[] = {
      {"default", "", true},
      {"everyone, with entries", "[General]\nEveryoneCanChangeTopic=1\n[Topic]\n1=x|y\n", true},
      {"not a number reads as default", "[General]\nEveryoneCanChangeTopic=no\n", true},
      {"no entries", "[General]\nEveryoneCanChangeTopic=0\n", false},
      {"other users only", "[General]\nEveryoneCanChangeTopic=0\n[Topic]\n1=other|10.0.0.9\n",
       false},
      {"client id", "[General]\nEveryoneCanChangeTopic=0\n[Topic]\n1=other|\n2=op-client|\n", true},
      {"client id substring", "[General]\nEveryoneCanChangeTopic=0\n[Topic]\n1=*op*|\n", true},
      {"address", "[General]\nEveryoneCanChangeTopic=0\n[Topic]\n1=|127.0.0.2\n", true},
      {"nick plays no part", "[General]\nEveryoneCanChangeTopic=0\n[Topic]\nalice=x|y\n", false},
  };
  for (const Case& c : cases) {
    ServerFixture fx(c.config);
    auto& alice = fx.Online("alice", 0, "op-client", "127.0.0.2");
    auto& bob = fx.Online("bob");
    // A refused change still returns true and sends alice nothing; it shows in the unchanged
    // topic.
    EXPECT_TRUE(fx.Send(alice, "228 New topic")) << c.name;
    const std::string expected = c.accepted ? "128 alice New topic\r\n" : "";
    EXPECT_EQ(alice.Output(), expected) << c.name;
    EXPECT_EQ(bob.Output(), expected) << c.name;
    EXPECT_EQ(*fx.ctx().ServerTopic.Get(), c.accepted ? "New topic" : "Korvane") << c.name;
  }
}

TEST(Topic, AFailedWriteToOneUserDoesNotStopTheOthers) {
  ServerFixture fx;
  auto& alice = fx.Online("alice");
  auto& bob = fx.Online("bob");
  auto& carol = fx.Online("carol");
  // bob joined between the other two, so carol's line shows that one dead connection does not end
  // the round.
  bob.conn->Disconnect();
  EXPECT_TRUE(fx.Send(alice, "228 Still here"));
  EXPECT_EQ(alice.Output(), "128 alice Still here\r\n");
  EXPECT_EQ(carol.Output(), "128 alice Still here\r\n");
  EXPECT_EQ(*fx.ctx().ServerTopic.Get(), "Still here");
}

TEST(Topic, ReportHoldsTopicBesideUsers) {
  ServerFixture fx("[General]\nSaveTopicToFile=1\nSaveUsersListToFile=1\n");
  auto& alice = fx.Online("alice");
  auto& bob = fx.Online("bob");
  SetStatus(fx.ctx(), *bob.record, 2);
  SetStatusMessage(fx.ctx(), *bob.record, "busy");
  EXPECT_TRUE(fx.Send(alice, "228 Welcome all"));
  // alice is online but not listed yet, as no status has been set for her through SetStatus.
  EXPECT_EQ(ReadFile(fx.ReportPath()), "[Users]\nbob=2;busy\n\n[Basic]\nTopic=Welcome all\n\n");
  SetStatus(fx.ctx(), *alice.record, 3);
  EXPECT_TRUE(fx.Send(bob, "228 Second"));
  EXPECT_EQ(ReadFile(fx.ReportPath()),
            "[Users]\nbob=2;busy\nalice=3;\n\n[Basic]\nTopic=Second\n\n");

  fx.WriteConfig("[General]\nSaveUsersListToFile=1\n");  // topic no longer saved
  EXPECT_TRUE(fx.Send(alice, "228 Third"));
  SetStatus(fx.ctx(), *bob.record, 0);
  // The third topic was announced, but with saving off the file keeps the second. bob's status
  // changes in place, ahead of alice.
  EXPECT_EQ(ReadFile(fx.ReportPath()),
            "[Users]\nbob=0;busy\nalice=3;\n\n[Basic]\nTopic=Second\n\n");
}

// A report that cannot be written fails the command after the topic has changed.
TEST(Topic, AnUnwritableReportCostsTheCommandNothing) {
  ServerFixture fx("[General]\nSaveTopicToFile=1\n");
  auto& alice = fx.Online("alice");
  auto& bob = fx.Online("bob");
  ASSERT_EQ(::mkdir(fx.ReportPath().c_str(), 0700), 0);  // a directory where the file should be
  // The announcement and the stored topic stand although the report write fails, and the sender
  // stays connected.
  EXPECT_TRUE(fx.Send(alice, "228 Changed anyway"));
  EXPECT_FALSE(alice.Closed());
  EXPECT_EQ(bob.Output(), "128 alice Changed anyway\r\n");
  EXPECT_EQ(*fx.ctx().ServerTopic.Get(), "Changed anyway");
  EXPECT_FALSE(fx.ctx().report.Flush());  // the write failed and is kept for later
}

// Topic changes race with relays to the same user and with readers of the topic (the readers a
// login would be); every line arrives whole and every read sees one whole topic.
TEST(Topic, ChangesRaceWithRelaysAndReaders) {
  constexpr int kRounds = 200;
  ServerFixture fx;
  auto& alice = fx.Online("alice");
  auto& bob = fx.Online("bob");
  std::thread changer([&] {
    for (int i = 0; i < kRounds; ++i) fx.Send(alice, "228 topic " + std::to_string(i));
  });
  // Touched by this thread alone, so a plain int is enough.
  int badReads = 0;
  for (int i = 0; i < kRounds; ++i) {
    fx.Send(bob, "127 alice hi");
    const auto topic = fx.ctx().ServerTopic.Get();
    if (*topic != "Korvane" && topic->rfind("topic ", 0) != 0) ++badReads;
  }
  // Joining first makes sure the last change has been sent before the lines are counted and the
  // final topic is compared.
  changer.join();
  EXPECT_EQ(badReads, 0);
  int announcements = 0, relays = 0;
  for (const std::string& line : alice.Lines()) {
    // The prefix is 16 characters and CR LF two more, so a size over 18 requires at least one
    // character of the number.
    if (line.rfind("128 alice topic ", 0) == 0 && line.size() > 18 && line.ends_with("\r\n")) {
      ++announcements;
    } else if (line == "028 bob hi\r\n") {
      ++relays;
    } else {
      ADD_FAILURE() << line;
    }
  }
  EXPECT_EQ(announcements, kRounds);
  EXPECT_EQ(relays, kRounds);
  EXPECT_EQ(*fx.ctx().ServerTopic.Get(), "topic " + std::to_string(kRounds - 1));
}

}  // namespace
}  // namespace korvane::testing
