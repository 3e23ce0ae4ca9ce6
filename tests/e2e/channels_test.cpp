// Channels through the real daemon: logged-in clients create, join, talk, list and leave, and see
// exactly the lines they should, in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/line_client.h"
#include "support/login.h"

namespace korvane::testing {
namespace {

using Lines = std::vector<std::string>;

class ChannelsE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(daemon.Start(), 0); }

  // Logs everybody in, then drops the announcements of the later logins.
  void LogIn(std::initializer_list<std::string_view> nicks) {
    for (std::string_view nick : nicks) {
      clients.push_back(LoginClient(daemon.port(), nick));
      ASSERT_TRUE(clients.back().IsOpen()) << nick;
    }
    for (auto& client : clients) client.ReadAvailable(std::chrono::milliseconds(200));
  }
  // The next lines must be exactly these (an unexpected line shows up as a mismatch).
  static void Expect(LineClient& client, const Lines& lines) {
    for (const std::string& line : lines) EXPECT_EQ(client.ReadLine(), line);
  }

  Daemon daemon;
  std::vector<LineClient> clients;
};

TEST_F(ChannelsE2E, ThreeUsersJoinTalkListAndLeave) {
  LogIn({"alice", "bob", "carol"});
  auto& alice = clients[0];
  auto& bob = clients[1];
  auto& carol = clients[2];

  alice.SendLine("250 room|small talk|0|5|0");
  alice.SendLine("650 room");
  Expect(alice, {"652 room|alice|\r\n"});

  bob.SendLine("650 room");
  Expect(alice, {"652 room|bob|\r\n"});
  Expect(bob, {"652 room|bob|\r\n", "652 room|alice|\r\n"});

  carol.SendLine("650 room");
  Expect(alice, {"652 room|carol|\r\n"});
  Expect(bob, {"652 room|carol|\r\n"});
  Expect(carol, {"652 room|carol|\r\n", "652 room|bob|\r\n", "652 room|alice|\r\n"});

  bob.SendLine("325 room|hello there");
  Expect(alice, {"425 room|bob|hello there|\r\n"});
  Expect(carol, {"425 room|bob|hello there|\r\n"});

  carol.SendLine("252");
  Expect(carol, {"452 alice|room|small talk|3|5|\r\n", "452 |||0|0|\r\n"});

  bob.SendLine("651 room");
  Expect(alice, {"653 room|bob|\r\n"});
  Expect(carol, {"653 room|bob|\r\n"});
  bob.SendLine("252");
  Expect(bob, {"452 alice|room|small talk|2|5|\r\n", "452 |||0|0|\r\n"});

  for (auto* client : {&alice, &bob, &carol}) EXPECT_EQ(client->ReadAvailable(), Lines{});
}

TEST_F(ChannelsE2E, ListedChannelTakesOnlyItsMembersAndOnlyTheOwnerAddsThem) {
  LogIn({"alice", "bob", "carol", "dave"});
  auto& alice = clients[0];
  auto& bob = clients[1];
  auto& carol = clients[2];
  auto& dave = clients[3];

  alice.SendLine("250 club|members only|0|1|1");
  alice.SendLine("251 club|alice|||");
  alice.SendLine("251 club|bob||127.0.0.1");
  alice.SendLine("251 club|carol||10.9.9.9");  // carol is not connecting from there
  // Each client's lines run in order, but not in order with other clients': wait for the list.
  alice.SendLine("252");
  Expect(alice, {"452 alice|club|members only|0|1|\r\n", "452 |||0|0|\r\n"});
  dave.SendLine("251 club|dave|||");  // not the owner: ignored
  dave.SendLine("252");
  Expect(dave, {"452 |||0|0|\r\n"});

  bob.SendLine("650 club");
  Expect(alice, {"652 club|bob|\r\n"});
  Expect(bob, {"652 club|bob|\r\n", "652 club|carol|\r\n", "652 club|alice|\r\n"});
  // Notices go to every entry's nick, so carol hears of it though her entry is not her address.
  Expect(carol, {"652 club|bob|\r\n"});

  for (auto* outsider : {&carol, &dave}) {
    outsider->SendLine("650 club");
    outsider->SendLine("325 club|let me in");
    outsider->SendLine("651 club");
    outsider->SendLine("252");
    Expect(*outsider, {"452 |||0|0|\r\n"});
  }
  bob.SendLine("252");
  Expect(bob, {"452 alice|club|members only|1|1|\r\n", "452 |||0|0|\r\n"});
  for (auto* client : {&alice, &bob, &carol, &dave}) EXPECT_EQ(client->ReadAvailable(), Lines{});
}

TEST_F(ChannelsE2E, MalformedChannelCommandsEndOnlyTheSender) {
  LogIn({"alice", "bob", "carol"});
  auto& alice = clients[0];
  auto& bob = clients[1];
  auto& carol = clients[2];
  bob.SendLine("250 room|d|0|0");  // four fields: fails
  EXPECT_TRUE(bob.WaitClosed());
  Expect(alice, {"016 bob 4\r\n"});  // the news that bob has gone
  Expect(carol, {"016 bob 4\r\n"});

  alice.SendLine("252");
  Expect(alice, {"452 |||0|0|\r\n"});
  alice.SendLine("250 room|d|0|0|0");
  alice.SendLine("251 room|x");  // fewer than four fields on an existing channel: fails
  EXPECT_TRUE(alice.WaitClosed());
  Expect(carol, {"016 alice 4\r\n"});

  carol.SendLine("252");
  Expect(carol, {"452 alice|room|d|0|0|\r\n", "452 |||0|0|\r\n"});
  EXPECT_EQ(carol.ReadAvailable(), Lines{});
}

}  // namespace
}  // namespace korvane::testing
