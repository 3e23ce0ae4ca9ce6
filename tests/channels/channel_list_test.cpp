// Joining, leaving and the channel list: who is told what, in which order, and what the registry
// holds afterwards.
#include "channels/channel_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel_test_util.h"
#include "support/fake_client.h"

namespace korvane::testing {
namespace {

using Lines = std::vector<std::string>;

// Gives each test a fresh server and shortens the sending of lines that must be accepted. A failed
// assertion in Create or Do returns from that helper only; the test body goes on and is reported
// as failed.
class ChannelTest : public ::testing::Test {
 protected:
  // Creates a channel owned by `owner` and drops the output so far.
  void Create(FakeUser& owner, std::string_view fields) {
    ASSERT_TRUE(fx.Send(owner, std::string("250 ") + std::string(fields)));
    // Clearing the output here lets the tests compare complete line lists without counting earlier
    // notices.
    fx.DrainAll();
  }
  void Do(FakeUser& user, std::string_view line) { ASSERT_TRUE(fx.Send(user, line)); }

  ServerFixture fx;
};

TEST_F(ChannelTest, FirstJoinerOfAnOpenChannelIsToldOnlyAboutHimself) {
  auto& alice = fx.Online("alice");
  Create(alice, "room|d|0|0|0");
  Do(alice, "650 room");
  // The joiner gets the ordinary join notice about himself, and his own entry is not repeated
  // among the member lines that follow it.
  EXPECT_EQ(alice.Lines(), Lines{"652 room|alice|\r\n"});
  EXPECT_EQ(Roster(fx.ctx(), "room"), "alice*");
}

TEST_F(ChannelTest, JoinTellsMembersFirstToLastThenTheJoinerLastToFirst) {
  auto& ann = fx.Online("ann");
  auto& dan = fx.Online("dan");
  auto& bea = fx.Online("bea");
  auto& cal = fx.Online("cal");
  Create(ann, "room|d|0|0|0");
  for (auto* user : {&ann, &dan, &bea}) Do(*user, "650 room");
  fx.Disconnect(dan);  // his entry stays; only the online lookups skip him
  fx.DrainAll();

  // The members now stand as ann, dan, bea. Cal's own notice comes first, then the earlier entries
  // from the back: bea, dan, ann. Dan is offline and receives nothing, but he is still named to
  // cal and keeps his present mark.
  Do(cal, "650 room");
  EXPECT_EQ(ann.Lines(), Lines{"652 room|cal|\r\n"});
  EXPECT_EQ(bea.Lines(), Lines{"652 room|cal|\r\n"});
  EXPECT_EQ(cal.Lines(), (Lines{"652 room|cal|\r\n", "652 room|bea|\r\n", "652 room|dan|\r\n",
                                "652 room|ann|\r\n"}));
  EXPECT_EQ(dan.Lines(), Lines{});
  EXPECT_EQ(Roster(fx.ctx(), "room"), "ann*,dan*,bea*,cal*");
}

// A joiner in state 4 is not found by his own nick; another connection online under that nick
// hears the join through the entry but must not be handed the joiner's member lines.
TEST_F(ChannelTest, MemberLinesGoOnlyToAJoinerTheLookupFinds) {
  auto& ann = fx.Online("ann");
  auto& away = fx.Online("alice", 4);
  auto& alice = fx.Online("alice");
  Create(ann, "room|d|0|0|0");
  Do(ann, "650 room");
  fx.DrainAll();

  // The join itself works: the entry is added under the shared nick and ann is told. Only the
  // replies that depend on finding the joiner by nick are missing, so the connection that joined
  // hears nothing at all.
  Do(away, "650 room");
  EXPECT_EQ(ann.Lines(), Lines{"652 room|alice|\r\n"});
  EXPECT_EQ(alice.Lines(), Lines{"652 room|alice|\r\n"});
  EXPECT_EQ(away.Lines(), Lines{});
  EXPECT_EQ(Roster(fx.ctx(), "room"), "ann*,alice*");
}

// A second join adds no second entry (it would be identical), so one leave is enough to go.
TEST_F(ChannelTest, JoiningTwiceGivesOneEntryAndLeavingRemovesIt) {
  auto& alice = fx.Online("alice");
  auto& bob = fx.Online("bob");
  auto& carol = fx.Online("carol");
  Create(alice, "room|d|0|0|0");
  Do(alice, "650 room");
  Do(alice, "650 room");
  Do(bob, "650 room");
  EXPECT_EQ(Roster(fx.ctx(), "room"), "alice*,bob*");
  // The repeated join is announced again even though it adds no entry, so alice has two notices
  // about herself. Bob came later and sees her once, since member lines follow the entries and not
  // the joins.
  EXPECT_EQ(alice.Lines(),
            (Lines{"652 room|alice|\r\n", "652 room|alice|\r\n", "652 room|bob|\r\n"}));
  EXPECT_EQ(bob.Lines(), (Lines{"652 room|bob|\r\n", "652 room|alice|\r\n"}));

  Do(alice, "651 room");
  EXPECT_EQ(Roster(fx.ctx(), "room"), "bob*");
  EXPECT_EQ(alice.Lines(), Lines{});
  EXPECT_EQ(bob.Lines(), Lines{"653 room|alice|\r\n"});

  // With her entry gone, alice is no longer told about newcomers, although she is still online and
  // owns the channel.
  Do(carol, "650 room");
  EXPECT_EQ(alice.Lines(), Lines{});
}

TEST_F(ChannelTest, LeavingAnOpenChannelTellsWhoIsLeftAndStampsTheTime) {
  auto& alice = fx.Online("alice");
  auto& bob = fx.Online("bob");
  auto& carol = fx.Online("carol");
  auto& dave = fx.Online("dave");
  TDateTime clock = 45000.25;
  // The server's clock reads the local variable by reference, so assigning to it moves the time
  // for the commands that follow.
  fx.ctx().now = [&clock] { return clock; };
  Create(alice, "room|d|0|0|0");
  for (auto* user : {&alice, &bob, &carol}) Do(*user, "650 room");
  fx.DrainAll();

  clock = 45000.5;
  // Bob's entry is removed before the notice goes out, so he does not hear his own leave. Removing
  // it also sets the leave time, here from the clock value 45000.5.
  Do(bob, "651 room");
  EXPECT_EQ(alice.Lines(), Lines{"653 room|bob|\r\n"});
  EXPECT_EQ(carol.Lines(), Lines{"653 room|bob|\r\n"});
  EXPECT_EQ(bob.Lines(), Lines{});
  EXPECT_EQ(Roster(fx.ctx(), "room"), "alice*,carol*");
  EXPECT_EQ(ChannelCopy(fx.ctx(), "room")->LastLeaveTime, 45000.5);

  // Someone without an entry: nothing removed, the time stays, the members are still told.
  clock = 45001;
  Do(dave, "651 room");
  EXPECT_EQ(alice.Lines(), Lines{"653 room|dave|\r\n"});
  EXPECT_EQ(carol.Lines(), Lines{"653 room|dave|\r\n"});
  EXPECT_EQ(dave.Lines(), Lines{});
  EXPECT_EQ(ChannelCopy(fx.ctx(), "room")->LastLeaveTime, 45000.5);
}

TEST_F(ChannelTest, UnknownOrInexactNamesChangeAndSendNothing) {
  auto& alice = fx.Online("alice");
  auto& bob = fx.Online("bob");
  Create(alice, "room|d|0|0|0");
  Do(alice, "650 room");
  fx.DrainAll();
  // Join and leave take everything after the code and its blank as the name. A trailing blank or
  // bar therefore makes a different name, unlike 325, where the bar ends the name. The bare "650 "
  // asks for the channel with the empty name, which does not exist here.
  for (std::string_view line : {"650 Room", "650 room ", "650 room|", "651 Room", "651 room|",
                                "650 ", "651 ", "650 lobby"}) {
    Do(bob, line);
    EXPECT_EQ(alice.Lines(), Lines{}) << line;
    EXPECT_EQ(bob.Lines(), Lines{}) << line;
  }
  EXPECT_EQ(Roster(fx.ctx(), "room"), "alice*");
}

TEST_F(ChannelTest, NamesWithBlanksAndTheEmptyNameAreWholeTexts) {
  auto& alice = fx.Online("alice");
  Create(alice, "|empty|0|0|0");
  Create(alice, " two words |d|0|0|0");
  // The line ends after the separating blank, so the name is empty, and a channel with that name
  // exists this time.
  Do(alice, "650 ");
  EXPECT_EQ(alice.Lines(), Lines{"652 |alice|\r\n"});
  // The first blank separates the code and the second belongs to the name. Neither end is trimmed,
  // so the notice repeats the name with both its outer blanks.
  Do(alice, "650  two words ");
  EXPECT_EQ(alice.Lines(), Lines{"652  two words |alice|\r\n"});
}

TEST_F(ChannelTest, ListedMembersJoinAndLeaveByMarkingTheirEntries) {
  auto& alice = fx.Online("alice");
  auto& bob = fx.Online("bob");
  TDateTime clock = 45000;
  fx.ctx().now = [&clock] { return clock; };
  Create(alice, "club|d|0|0|1");
  for (std::string_view who : {"alice", "bob", "carol"}) {  // carol never comes online
    Do(alice, "251 club|" + std::string(who) + "|||");
  }
  fx.DrainAll();

  // In a channel of mode 1 the entries exist before anyone joins. Bob's join sets the mark on his
  // entry and adds none, so the order stays. Alice hears it because her entry is enough; she has
  // not joined herself.
  Do(bob, "650 club");
  EXPECT_EQ(Roster(fx.ctx(), "club"), "alice,bob*,carol");
  EXPECT_EQ(alice.Lines(), Lines{"652 club|bob|\r\n"});
  EXPECT_EQ(bob.Lines(),
            (Lines{"652 club|bob|\r\n", "652 club|carol|\r\n", "652 club|alice|\r\n"}));

  Do(alice, "252");
  // The fields are owner, name, description, number of present entries and tag. The count is 1
  // although three are listed, because only bob has joined. The line with empty fields ends the
  // list.
  EXPECT_EQ(alice.Lines(), (Lines{"452 alice|club|d|1|0|\r\n", "452 |||0|0|\r\n"}));

  clock = 45002;
  Do(bob, "651 club");
  EXPECT_EQ(Roster(fx.ctx(), "club"), "alice,bob,carol");
  EXPECT_EQ(ChannelCopy(fx.ctx(), "club")->LastLeaveTime, 45002);
  EXPECT_EQ(alice.Lines(), Lines{"653 club|bob|\r\n"});
  EXPECT_EQ(bob.Lines(), Lines{"653 club|bob|\r\n"});  // his entry stays, so he hears himself
}

// Channels that list their members admit only users one of the entries stands for; the others
// change nothing and are told nothing, and nobody is told about them.
struct EntryFields {
  // The order is that of the 251 command, client id before address. ListEntry below has them the
  // other way round, so rows cannot be copied between the two tables.
  std::string_view nick, clientId, peerIP;
};
// Bob's identity, the entries the owner adds for him, and what his join should do. The expected
// roster marks present entries with a star.
struct AccessCase {
  std::string_view label;
  int accessMode;
  std::vector<EntryFields> bobEntries;
  std::string_view bobIP, bobClientId;
  bool admitted;
  std::string_view rosterAfterJoin;  // olga's entry first
};

const AccessCase kAccessCases[] = {
    {"open channel admits anyone", 0, {}, "10.0.0.9", "x", true, "olga,bob*"},
    {"no entry", 1, {}, "10.0.0.5", "", false, "olga"},
    {"nick only", 1, {{"bob", "", ""}}, "10.0.0.9", "x", true, "olga,bob*"},
    {"nick differs in case", 1, {{"Bob", "", ""}}, "10.0.0.5", "", false, "olga,Bob"},
    {"address matches", 1, {{"bob", "", "10.0.0.5"}}, "10.0.0.5", "", true, "olga,bob@10.0.0.5*"},
    {"address differs", 1, {{"bob", "", "10.0.0.5"}}, "10.0.0.6", "", false, "olga,bob@10.0.0.5"},
    {"client id matches", 1, {{"bob", "c1", ""}}, "10.0.0.5", "c1", true, "olga,bob#c1*"},
    {"client id differs", 1, {{"bob", "c1", ""}}, "10.0.0.5", "c2", false, "olga,bob#c1"},
    {"only the matching entry is marked",
     1,
     {{"bob", "", "10.0.0.6"}, {"bob", "", "10.0.0.5"}},
     "10.0.0.5",
     "",
     true,
     "olga,bob@10.0.0.6,bob@10.0.0.5*"},
    {"other mode, entry matches", 2, {{"bob", "", ""}}, "10.0.0.5", "", true, "olga,bob"},
    {"other mode, no entry", 2, {}, "10.0.0.5", "", false, "olga"},
};

TEST(ChannelAccess, ListedChannelsAdmitOnlyTheirMembers) {
  for (const AccessCase& c : kAccessCases) {
    SCOPED_TRACE(c.label);
    ServerFixture fx;
    auto& olga = fx.Online("olga");
    auto& bob = fx.Online("bob", 0, c.bobClientId, c.bobIP);
    ASSERT_TRUE(fx.Send(olga, "250 ch|d|0|0|" + std::to_string(c.accessMode)));
    // Olga owns the channel but needs an entry of her own to receive the notices the test uses to
    // see whether bob got in.
    ASSERT_TRUE(fx.Send(olga, "251 ch|olga|||"));
    for (const EntryFields& e : c.bobEntries) {
      ASSERT_TRUE(fx.Send(olga, "251 ch|" + std::string(e.nick) + "|" + std::string(e.clientId) +
                                    "|" + std::string(e.peerIP) + "|"));
    }
    fx.DrainAll();
    // Kept so that a refused user's join, message and leave can be shown to change nothing taken
    // together.
    const std::string before = Roster(fx.ctx(), "ch");

    const Lines heard = c.admitted ? Lines{"652 ch|bob|\r\n"} : Lines{};
    ASSERT_TRUE(fx.Send(bob, "650 ch"));
    EXPECT_EQ(olga.Lines(), heard);
    EXPECT_EQ(bob.Lines().empty(), !c.admitted);
    EXPECT_EQ(Roster(fx.ctx(), "ch"), c.rosterAfterJoin);

    ASSERT_TRUE(fx.Send(bob, "325 ch|hi"));
    // The same short line ends the connection of an admitted sender when another member is online.
    // Here it succeeds, because the refusal comes first.
    if (!c.admitted) EXPECT_TRUE(fx.Send(bob, "325 ch"));  // refused before the text is needed
    EXPECT_EQ(olga.Lines(), c.admitted ? Lines{"425 ch|bob|hi|\r\n"} : Lines{});

    ASSERT_TRUE(fx.Send(bob, "651 ch"));
    EXPECT_EQ(olga.Lines(), c.admitted ? Lines{"653 ch|bob|\r\n"} : Lines{});
    // Bob's own output after leaving is compared only if he was refused. An admitted bob hears his
    // leave in a listed channel, where his entry stays, but not in an open one.
    if (!c.admitted) {
      EXPECT_EQ(bob.Lines(), Lines{});
      EXPECT_EQ(Roster(fx.ctx(), "ch"), before);
    }
    EXPECT_FALSE(bob.Closed());
  }
}

// The channel list: open channels always; the others only when the last entry carrying the
// user's nick passes the address and client id checks. The count is of present entries.
struct ListEntry {
  std::string_view nick, peerIP, clientId;
  bool present;
};
// A channel set up by hand and the user who asks for the list. The count is compared only when the
// channel is shown; hidden rows just carry 0.
struct VisibilityCase {
  std::string_view label;
  uint8_t accessMode;
  std::vector<ListEntry> entries;
  std::string_view nick, peerIP, clientId;
  bool shown;
  int count;
};

const VisibilityCase kVisibilityCases[] = {
    {"open, empty", 0, {}, "bob", "10.0.0.5", "", true, 0},
    {"open, others present",
     0,
     {{"al", "", "", true}, {"cy", "", "", true}},
     "bob",
     "10.0.0.5",
     "",
     true,
     2},
    {"listed, no entry", 1, {{"al", "", "", true}}, "bob", "10.0.0.5", "", false, 0},
    {"listed, nick entry", 1, {{"bob", "", "", false}}, "bob", "10.0.0.5", "", true, 0},
    {"listed, address matches", 1, {{"bob", "10.0.0.5", "", true}}, "bob", "10.0.0.5", "", true, 1},
    {"listed, address differs",
     1,
     {{"bob", "10.0.0.5", "", true}},
     "bob",
     "10.0.0.6",
     "",
     false,
     0},
    {"listed, other nick at that address",
     1,
     {{"bob", "10.0.0.5", "", true}},
     "alice",
     "10.0.0.5",
     "",
     false,
     0},
    {"listed, client id matches", 1, {{"bob", "", "c1", false}}, "bob", "10.0.0.5", "c1", true, 0},
    {"listed, client id differs", 1, {{"bob", "", "c1", false}}, "bob", "10.0.0.5", "c2", false, 0},
    {"last entry for the nick passes",
     1,
     {{"bob", "10.0.0.9", "", true}, {"bob", "", "", false}},
     "bob",
     "10.0.0.5",
     "",
     true,
     1},
    {"last entry for the nick fails",
     1,
     {{"bob", "", "", true}, {"bob", "10.0.0.9", "", true}},
     "bob",
     "10.0.0.5",
     "",
     false,
     0},
    {"other mode is listed too",
     7,
     {{"bob", "", "", true}, {"al", "", "", true}},
     "bob",
     "10.0.0.5",
     "",
     true,
     2},
    {"other mode, no entry", 7, {{"al", "", "", true}}, "bob", "10.0.0.5", "", false, 0},
};

TEST(ChannelListVisibility, ShownByAccessModeAndTheMemberMatchRule) {
  for (const VisibilityCase& c : kVisibilityCases) {
    SCOPED_TRACE(c.label);
    ServerFixture fx;
    auto& user = fx.Online(c.nick, 0, c.clientId, c.peerIP);
    {
      // The channel is built directly in the registry because the rows need present marks on
      // entries whose users never joined. The inner block releases the mutex before the 252 is
      // sent.
      std::lock_guard lock(fx.ctx().channels.mutex);
      auto channel = std::make_unique<TChannel>(0);
      channel->Owner = "olga";
      channel->Name = "ch";
      channel->Description = "about";
      // A tag above 127 shows that the list prints the byte as unsigned.
      channel->Tag = 200;
      channel->AccessMode = c.accessMode;
      for (const ListEntry& e : c.entries) {
        TChannelUser entry;
        entry.Nick = e.nick;
        entry.PeerIP = e.peerIP;
        entry.ClientId = e.clientId;
        entry.Present = e.present ? 1 : 0;
        channel->Members.push_back(entry);
      }
      fx.ctx().channels.AppendLocked(std::move(channel));
    }
    ASSERT_TRUE(fx.Send(user, "252"));
    Lines expected;
    if (c.shown) expected.push_back("452 olga|ch|about|" + std::to_string(c.count) + "|200|\r\n");
    // The end line is expected in each case, so a hidden channel gives a list with nothing else in
    // it and not silence.
    expected.push_back("452 |||0|0|\r\n");
    EXPECT_EQ(user.Lines(), expected);
  }
}

TEST_F(ChannelTest, ChannelListIsInCreationOrderAndEndsWithTheEndLine) {
  auto& alice = fx.Online("alice");
  auto& bob = fx.Online("bob");
  // Text after the code is ignored, and with no channels the reply is the end line alone.
  Do(bob, "252 ignored|text");
  EXPECT_EQ(bob.Lines(), Lines{"452 |||0|0|\r\n"});

  Create(alice, "zeta|last made first|0|9|0");
  // Mode 1 without an entry for bob: the channel sits between the two open ones and must drop out
  // of his list without disturbing their order.
  Create(alice, "hidden|d|0|1|1");
  Create(bob, "alpha|by bob|0|255|0");
  Do(alice, "650 zeta");
  Do(bob, "650 zeta");
  fx.DrainAll();
  Do(bob, "252");
  // Zeta comes before alpha because it was made first; names are not sorted. Its count of 2 is
  // alice and bob, while alpha has had no joins and shows 0 even though bob owns it.
  EXPECT_EQ(bob.Lines(), (Lines{"452 alice|zeta|last made first|2|9|\r\n",
                                "452 bob|alpha|by bob|0|255|\r\n", "452 |||0|0|\r\n"}));
}

}  // namespace
}  // namespace korvane::testing
