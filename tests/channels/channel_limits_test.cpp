// The caps on the channel registry, identical entries, and one copy of an event per connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "channel_test_util.h"
#include "support/fake_client.h"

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

}  // namespace
}  // namespace korvane::testing
