// The caps on the channel registry, identical entries, and one copy of an event per connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel_test_util.h"
#include "support/fake_client.h"
#include "support/login.h"

namespace korvane::testing {
namespace {

using Lines = std::vector<std::string>;

void Do(ServerFixture& fx, FakeUser& user, const std::string& line) {
  ASSERT_TRUE(fx.Send(user, line)) << line;
}

TEST(ChannelEntries, AnEntryIdenticalToOneInTheListIsNotAddedAgain) {
  ServerFixture fx;
  auto& owner = fx.Online("owner");
  Do(fx, owner, "250 club|d|0|0|1");
  for (const char* entry : {"bob|||", "bob|||", "bob||10.0.0.5|", "bob||10.0.0.5|", "bob|c2||",
                            "Bob|||", "bob|c2|10.0.0.5|", "bob|||"}) {
    Do(fx, owner, std::string("251 club|") + entry);
  }
  EXPECT_EQ(Roster(fx.ctx(), "club"), "bob,bob@10.0.0.5,bob#c2,Bob,bob@10.0.0.5#c2");
  // Joining marks bob's own entry present; the owner adding it again adds the absent one back.
  auto& bob = fx.Online("bob");
  Do(fx, bob, "650 club");
  Do(fx, owner, "251 club|bob|||");
  EXPECT_EQ(Roster(fx.ctx(), "club"), "bob*,bob@10.0.0.5,bob#c2,Bob,bob@10.0.0.5#c2,bob");
}

// An owner who names a victim by many entries and sends one line reaches the victim once; so do
// the join and leave notices, and the member lines a joiner gets name each nick once.
TEST(ChannelEntries, AUserNamedByManyEntriesGetsOneCopyOfEachEvent) {
  ServerFixture fx;
  auto& owner = fx.Online("owner");
  auto& victim = fx.Online("victim");
  auto& other = fx.Online("other");
  Do(fx, owner, "250 club|d|0|0|1");
  Do(fx, owner, "251 club|owner|||");
  Do(fx, owner, "251 club|other|||");
  for (int i = 0; i < 200; ++i) {
    Do(fx, owner, "251 club|victim|c" + std::to_string(i) + "||");
    Do(fx, owner, "251 club|victim||10.0." + std::to_string(i) + ".1|");
  }
  Do(fx, owner, "251 club|victim|||");
  fx.DrainAll();
  Do(fx, owner, "325 club|" + std::string(1000, 'x'));
  EXPECT_EQ(victim.Lines(), Lines{"425 club|owner|" + std::string(1000, 'x') + "|\r\n"});
  EXPECT_EQ(other.Lines().size(), 1u);

  Do(fx, other, "650 club");
  EXPECT_EQ(victim.Lines(), Lines{"652 club|other|\r\n"});
  EXPECT_EQ(other.Lines(), (Lines{"652 club|other|\r\n", "652 club|victim|\r\n",
                                  "652 club|owner|\r\n"}));
  Do(fx, victim, "650 club");
  EXPECT_EQ(victim.Lines(), (Lines{"652 club|victim|\r\n", "652 club|other|\r\n",
                                   "652 club|owner|\r\n"}));
  Do(fx, victim, "651 club");
  EXPECT_EQ(victim.Lines(), Lines{"653 club|victim|\r\n"});
  EXPECT_EQ(other.Lines(), (Lines{"652 club|victim|\r\n", "653 club|victim|\r\n"}));
}

TEST(ChannelEntries, MaxChannelEntriesStopsAdditionsAtTheSettingAndNotBefore) {
  ServerFixture fx("[General]\nMaxChannelEntries=3\n");
  auto& owner = fx.Online("owner");
  Do(fx, owner, "250 club|d|0|0|1");
  const uint64_t before = ChannelEntryCapFirings();
  for (const char* nick : {"a", "b", "c"}) Do(fx, owner, std::string("251 club|") + nick + "|||");
  EXPECT_EQ(ChannelEntryCapFirings(), before);
  Do(fx, owner, "251 club|d|||");
  Do(fx, owner, "251 club|a|||");  // a duplicate is no firing
  EXPECT_EQ(Roster(fx.ctx(), "club"), "a,b,c");
  EXPECT_EQ(ChannelEntryCapFirings(), before + 1);

  // An open channel: a joiner it has no room for is not admitted and nobody is told; one who
  // is in already may join again.
  auto& a = fx.Online("a");
  auto& b = fx.Online("b");
  auto& c = fx.Online("c");
  auto& d = fx.Online("d");
  Do(fx, owner, "250 room|d|0|0|0");
  for (FakeUser* user : {&a, &b, &c}) Do(fx, *user, "650 room");
  fx.DrainAll();
  Do(fx, d, "650 room");
  EXPECT_EQ(Roster(fx.ctx(), "room"), "a*,b*,c*");
  EXPECT_TRUE(d.Lines().empty());
  EXPECT_TRUE(a.Lines().empty());
  EXPECT_EQ(ChannelEntryCapFirings(), before + 2);
  Do(fx, a, "650 room");
  EXPECT_EQ(a.Lines().size(), 3u);  // its own notice, then b and c
  Do(fx, c, "651 room");
  Do(fx, d, "650 room");  // room again
  EXPECT_EQ(Roster(fx.ctx(), "room"), "a*,b*,d*");
}

TEST(ChannelRegistry, MaxChannelsStopsCreationsAtTheSettingAndNotBefore) {
  ServerFixture fx("[General]\nMaxChannels=2\n");
  auto& owner = fx.Online("owner");
  const uint64_t before = ChannelCapFirings();
  Do(fx, owner, "250 one|d|0|0|0");
  Do(fx, owner, "250 two|d|0|0|0");
  Do(fx, owner, "250 one|d|0|0|0");  // an existing name is no firing
  EXPECT_EQ(ChannelCapFirings(), before);
  Do(fx, owner, "250 three|d|0|0|0");
  EXPECT_EQ(ChannelCapFirings(), before + 1);
  EXPECT_EQ(fx.ctx().channels.Size(), 2u);
  fx.DrainAll();
  Do(fx, owner, "252");
  EXPECT_EQ(owner.Lines(), (Lines{"452 owner|one|d|0|0|\r\n", "452 owner|two|d|0|0|\r\n",
                                  "452 |||0|0|\r\n"}));
  fx.WriteConfig("[General]\nMaxChannels=0\n");  // no cap
  Do(fx, owner, "250 three|d|0|0|0");
  EXPECT_EQ(fx.ctx().channels.Size(), 3u);
}

// With the cap off, the channel list still stops at half the output cap: no channel is created
// that could make a 252 reply pass it.
TEST(ChannelRegistry, TheChannelListFitsHalfTheOutputCapWhateverTheSetting) {
  ServerFixture fx;
  auto& owner = fx.Online(std::string(20, 'o'));
  const std::string wide(300, 'w');
  const ChannelLimits noCap{SettingsSnapshot::kNoLimit, SettingsSnapshot::kNoLimit};
  int created = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string name = std::to_string(i) + wide;
    if (CreateChannel(fx.ctx().channels, 0, *owner.record, name, wide, 0, 255, 0, noCap) !=
        ChannelChange::kDone) {
      break;
    }
    ++created;
  }
  EXPECT_GT(created, 5000);
  EXPECT_LT(created, 20000);
  std::lock_guard lock(fx.ctx().channels.mutex);
  EXPECT_LE(fx.ctx().channels.ListBytesLocked(), kChannelListBudgetBytes);
}

// One host renaming through nicks against the shared caps on channels: it creates no more than
// its share of the channels and adds no more than its share of an open channel's entries, while
// another host still creates and joins. Entries a 251 adds are the owner's own and do not count.
// An exempt address has no share.
TEST(ChannelShares, ARenamingHostGetsNoMoreThanItsShare) {
  struct Case {
    const char* name;
    const char* extra;
    const char* address;
    bool limited;
  };
  const Case cases[] = {
      {"limited", "ExemptLoopback=0\n", "10.0.0.9", true},
      {"loopback, exempt", "ExemptLoopback=1\n", "127.0.0.1", false},
      {"listed exempt", "ExemptLoopback=0\n[Exempt]\n1=10.0.0.9\n", "10.0.0.9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture fx(std::string("[General]\nMaxChannelsPerAddress=2\n"
                                 "MaxChannelEntriesPerAddress=2\n") + c.extra);
    auto& owner = fx.Online("owner", 0, "", "10.5.5.5");
    Do(fx, owner, "250 lobby|d|0|0|0");
    auto& attacker = fx.Online("a0", 0, "", c.address);
    const uint64_t channelFirings = ChannelCapFirings();
    const uint64_t entryFirings = ChannelEntryCapFirings();
    for (int i = 0; i < 4; ++i) {
      const std::string nick = "a" + std::to_string(i);
      if (i > 0) Do(fx, attacker, LoginLine(nick));
      Do(fx, attacker, "250 c" + std::to_string(i) + "|d|0|0|1");
      Do(fx, attacker, "650 lobby");
    }
    // A second connection from the same address is held to the same shares.
    auto& again = fx.Online("b0", 0, "", c.address);
    Do(fx, again, "250 c9|d|0|0|1");
    Do(fx, again, "650 lobby");
    if (c.limited) {
      EXPECT_EQ(Roster(fx.ctx(), "lobby"), "a0*,a1*");
      EXPECT_EQ(fx.ctx().channels.Size(), 3u);
      EXPECT_EQ(ChannelCapFirings(), channelFirings + 3);
      EXPECT_EQ(ChannelEntryCapFirings(), entryFirings + 3);
      EXPECT_TRUE(again.Lines().empty());  // refused as at the shared caps: nothing is sent
    } else {
      EXPECT_EQ(Roster(fx.ctx(), "lobby"), "a0*,a1*,a2*,a3*,b0*");
      EXPECT_EQ(fx.ctx().channels.Size(), 6u);
    }
    // The owner's own entries do not count against its joins.
    Do(fx, attacker, LoginLine("a0"));
    Do(fx, attacker, "251 c0|x|||");
    Do(fx, attacker, "251 c0|y|||");
    Do(fx, attacker, "251 c0|z|||");
    if (c.limited) EXPECT_EQ(Roster(fx.ctx(), "c0"), "x,y,z");
    // Another host creates and joins as ever.
    auto& bystander = fx.Online("carol", 0, "", "10.9.9.9");
    Do(fx, bystander, "250 mine|d|0|0|0");
    Do(fx, bystander, "650 lobby");
    EXPECT_NE(Roster(fx.ctx(), "lobby").find("carol*"), std::string::npos);
    EXPECT_NE(Roster(fx.ctx(), "mine"), "<no channel>");
    // A leave gives the address its place back.
    if (c.limited) {
      Do(fx, attacker, "651 lobby");
      Do(fx, again, "650 lobby");
      EXPECT_EQ(Roster(fx.ctx(), "lobby"), "a1*,carol*,b0*");
    }
  }
}

}  // namespace
}  // namespace korvane::testing
