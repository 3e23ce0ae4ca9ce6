// The field rules of the channel commands: what each reads, what a malformed command leaves
// behind (nothing, and the sender's connection ended), and the owner rule of 251.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channel_test_util.h"
#include "support/fake_client.h"

namespace korvane::testing {
namespace {

using Lines = std::vector<std::string>;

// One 250 line and the channel it should produce. Rows with ok false leave the remaining members
// value-initialized, and the test stops before reading them.
struct CreateCase {
  std::string_view args;
  bool ok;
  std::string_view name, description;
  int32_t param;
  int tag, accessMode;
};

// Param keeps its full signed value, while tag and mode keep only the low byte: 257 becomes 1, -1
// becomes 255, 256 becomes 0 and -2 becomes 254. Numbers may be hexadecimal ($10 is 16, 0x1F is
// 31) and may have a leading blank. A number that does not fit is refused and not wrapped, so
// 4294967296 fails although its low byte is 0. Name and description may be empty, a number may
// not, and fields past the fifth are ignored.
const CreateCase kCreateCases[] = {
    {"room|desc|0|7|1|", true, "room", "desc", 0, 7, 1},
    {"room|d|5|0|257", true, "room", "d", 5, 0, 1},
    {"room|d|-3|-1|256", true, "room", "d", -3, 255, 0},
    {"room|d|$10|0x1F| -2", true, "room", "d", 16, 31, 254},
    {"room|d|1|2|3|extra|more", true, "room", "d", 1, 2, 3},
    {"|no name|0|0|0", true, "", "no name", 0, 0, 0},
    {"room||0|0|0", true, "room", "", 0, 0, 0},
    {"room|d|0|0", false},
    {"room|d|0|0|", false},
    {"room|d|x|0|0", false},
    {"room|d|0|0|1.5", false},
    {"room|d|0|4294967296|0", false},
    {"room|d|0||0", false},
    {"", false},
};

TEST(CreateChannelCommand, ReadsFiveFieldsAndKeepsTheLowByteOfTagAndMode) {
  for (const CreateCase& c : kCreateCases) {
    SCOPED_TRACE(c.args);
    ServerFixture fx;
    auto& alice = fx.Online("alice");
    EXPECT_EQ(fx.Send(alice, "250 " + std::string(c.args)), c.ok);
    EXPECT_EQ(alice.Closed(), !c.ok);
    EXPECT_EQ(alice.Output(), "");
    if (!c.ok) {
      // A refused line must not leave a half-built channel behind. The fixture is new for each
      // row, so the size depends on this line alone.
      EXPECT_EQ(fx.ctx().channels.Size(), 0u);
      continue;
    }
    ASSERT_EQ(fx.ctx().channels.Size(), 1u);
    auto channel = ChannelCopy(fx.ctx(), c.name);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->Owner.str(), "alice");
    EXPECT_EQ(channel->Description.str(), c.description);
    EXPECT_EQ(channel->Param, c.param);
    EXPECT_EQ(channel->Tag, c.tag);
    EXPECT_EQ(channel->AccessMode, c.accessMode);
    // Creating a channel does not make the owner a member; he has to join or be added like the
    // others.
    EXPECT_TRUE(channel->Members.empty());
  }
}

TEST(CreateChannelCommand, AnExistingNameEndsTheCommandBeforeTheNumbersAreRead) {
  ServerFixture fx;
  auto& alice = fx.Online("alice");
  auto& bob = fx.Online("bob");
  ASSERT_TRUE(fx.Send(alice, "250 room|first|1|2|1"));
  // The name is looked up as soon as it is read. That is why a line with nothing after the name
  // and one with unreadable numbers both succeed here, though either would end the connection if
  // the name were free.
  for (std::string_view line : {"250 room", "250 room|second|bad|bad|bad", "250 room|x|0|0|0"}) {
    EXPECT_TRUE(fx.Send(bob, line)) << line;
  }
  EXPECT_FALSE(bob.Closed());
  ASSERT_EQ(fx.ctx().channels.Size(), 1u);
  auto room = ChannelCopy(fx.ctx(), "room");
  EXPECT_EQ(room->Owner.str(), "alice");
  EXPECT_EQ(room->Description.str(), "first");
  EXPECT_EQ(room->Tag, 2);
  EXPECT_EQ(room->AccessMode, 1);
  EXPECT_EQ(bob.Output(), "");

  // With a channel in place, no fields at all is a missing name.
  EXPECT_FALSE(fx.Send(bob, "250"));
  EXPECT_TRUE(bob.Closed());
  EXPECT_EQ(fx.ctx().channels.Size(), 1u);
}

// Names are cut to 255 bytes before the uniqueness check. The two long names differ only in byte
// 256, so the second creation finds the first channel and changes nothing.
TEST(CreateChannelCommand, LongNamesAreCutAndStillUnique) {
  ServerFixture fx;
  auto& alice = fx.Online("alice");
  const std::string cut(255, 'n');
  const std::string longA = cut + "A";
  const std::string longB = cut + "B";
  ASSERT_TRUE(fx.Send(alice, "250 " + longA + "|" + std::string(300, 'd') + "|0|0|0"));
  ASSERT_TRUE(fx.Send(alice, "250 " + longB + "|other|0|0|0"));  // same name once cut
  ASSERT_EQ(fx.ctx().channels.Size(), 1u);
  auto channel = ChannelCopy(fx.ctx(), cut);
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->Description.size(), 255u);

  // A join does not cut the name it is given: the 256-byte text matches no channel and is silently
  // ignored, and only the stored 255-byte form gets in.
  ASSERT_TRUE(fx.Send(alice, "650 " + longA));
  EXPECT_EQ(alice.Output(), "");
  ASSERT_TRUE(fx.Send(alice, "650 " + cut));
  EXPECT_EQ(alice.Lines(), Lines{"652 " + cut + "|alice|\r\n"});
}

// One 251 line, who sends it, and the member list it should leave. The roster text writes an entry
// as nick, then @address, then #client id, leaving out empty parts. The command itself takes the
// client id before the address.
struct AddCase {
  std::string_view sender;
  std::string_view args;
  bool ok;
  std::string_view roster;  // of "chan" afterwards
};

// An unknown channel ends the command before the member fields are needed, so "nochan" alone
// succeeds while "chan" alone fails. Once the channel is found, nick, client id and address must
// all be there, even if empty: "chan|bob|||" is complete, "chan|bob|c9" lacks the address. The
// owner check comes after that, so bob's short line still costs him the connection, while his
// complete one is dropped quietly. The last row shows overlong fields being cut, each losing its
// XX tail.
const AddCase kAddCases[] = {
    {"alice", "chan|bob||10.0.0.5", true, "bob@10.0.0.5"},
    {"alice", "chan|bob|c9|10.0.0.5|extra", true, "bob@10.0.0.5#c9"},
    {"alice", "chan|bob|||", true, "bob"},
    {"alice", "chan|bob|c9", false, ""},
    {"alice", "chan|bob", false, ""},
    {"alice", "chan", false, ""},
    {"alice", "", false, ""},
    {"alice", "nochan", true, ""},
    {"alice", "nochan|bob", true, ""},
    {"alice", "Chan|bob|||", true, ""},
    // Only the owner adds members; the fields are still read first.
    {"bob", "chan|bob|||", true, ""},
    {"bob", "chan|bob", false, ""},
    {"alice", "chan|nnnnnnnnnnnnnnnnnnnnXX|cccccccccccccccccccccccccXX|1234567890123456XX", true,
     "nnnnnnnnnnnnnnnnnnnn@1234567890123456#ccccccccccccccccccccccccc"},
};

TEST(AddChannelMemberCommand, OwnerAddsEntriesAndMalformedLinesChangeNothing) {
  for (const AddCase& c : kAddCases) {
    SCOPED_TRACE(std::string(c.sender) + " 251 " + std::string(c.args));
    ServerFixture fx;
    auto& alice = fx.Online("alice");
    auto& bob = fx.Online("bob");
    ASSERT_TRUE(fx.Send(alice, "250 chan|d|0|0|1"));
    auto& sender = c.sender == "alice" ? alice : bob;
    EXPECT_EQ(fx.Send(sender, "251 " + std::string(c.args)), c.ok);
    EXPECT_EQ(sender.Closed(), !c.ok);
    EXPECT_EQ(Roster(fx.ctx(), "chan"), c.roster);
    EXPECT_EQ(alice.Output() + bob.Output(), "");
  }
}

// An empty registry ends the command before even the channel name is read, so a bare 251 is no
// error here.
TEST(AddChannelMemberCommand, WithoutChannelsNothingIsRead) {
  ServerFixture fx;
  auto& alice = fx.Online("alice");
  EXPECT_TRUE(fx.Send(alice, "251"));
  EXPECT_TRUE(fx.Send(alice, "251 chan"));
  EXPECT_FALSE(alice.Closed());
}

TEST(ChannelMessageCommand, ReachesEveryOtherOnlineMemberWhateverTheirPresence) {
  ServerFixture fx;
  auto& alice = fx.Online("alice");
  auto& bob = fx.Online("bob");
  auto& dave = fx.Online("dave");
  ASSERT_TRUE(fx.Send(alice, "250 club|d|0|0|1"));
  // carol is offline; bob is named twice (by address and by client id) and gets one copy.
  for (std::string_view who : {"alice||", "bob||", "carol||", "bob||10.0.0.5", "bob|c2|"}) {
    ASSERT_TRUE(fx.Send(alice, "251 club|" + std::string(who) + "|"));
  }
  // The text stops at the next bar, so "ignored" is not passed on. No one has sent 650 for this
  // channel, which shows that delivery goes by entry and connection, not by the present mark.
  ASSERT_TRUE(fx.Send(alice, "325 club|hi|ignored"));
  EXPECT_EQ(bob.Lines(), (Lines{"425 club|alice|hi|\r\n"}));
  EXPECT_EQ(alice.Output(), "");
  EXPECT_EQ(dave.Output(), "");

  // An open channel takes lines from anyone, member or not.
  ASSERT_TRUE(fx.Send(alice, "250 room|d|0|0|0"));
  ASSERT_TRUE(fx.Send(alice, "650 room"));
  ASSERT_TRUE(fx.Send(bob, "650 room"));
  fx.DrainAll();
  ASSERT_TRUE(fx.Send(dave, "325 room|a|b"));
  EXPECT_EQ(alice.Lines(), Lines{"425 room|dave|a|\r\n"});
  EXPECT_EQ(bob.Lines(), Lines{"425 room|dave|a|\r\n"});
  // Channel names match by exact case, so "Room" is as unknown as "lobby", and both lines are
  // accepted without effect.
  ASSERT_TRUE(fx.Send(dave, "325 Room|x"));
  ASSERT_TRUE(fx.Send(dave, "325 lobby"));
  EXPECT_EQ(alice.Output() + bob.Output(), "");
}

struct MessageFailCase {
  std::string_view label;
  bool withChannel, otherMemberOnline;
  std::string_view args;
  bool ok;
};

// The text is read only once there is someone to send it to. "room" without a text therefore fails
// when bob is online but succeeds when he is gone, and an unknown channel never gets that far.
// "room||" has a text, though an empty one, and is delivered.
const MessageFailCase kMessageFailCases[] = {
    {"no fields, no channels", false, false, "", true},
    {"no fields, a channel exists", true, true, "", false},
    {"no text, another member online", true, true, "room", false},
    {"no text, nobody else online", true, false, "room", true},
    {"no text, unknown channel", true, true, "lobby", true},
    {"empty text is a text", true, true, "room||", true},
};

TEST(ChannelMessageCommand, MissingFieldsFailOnlyWhenTheyAreNeeded) {
  for (const MessageFailCase& c : kMessageFailCases) {
    SCOPED_TRACE(c.label);
    ServerFixture fx;
    auto& alice = fx.Online("alice");
    auto& bob = fx.Online("bob");
    if (c.withChannel) {
      ASSERT_TRUE(fx.Send(alice, "250 room|d|0|0|0"));
      ASSERT_TRUE(fx.Send(alice, "650 room"));
      ASSERT_TRUE(fx.Send(bob, "650 room"));
      // The drop comes after both joins, so bob's entry is still in the channel and only his
      // connection is missing.
      if (!c.otherMemberOnline) fx.Disconnect(bob);
    }
    fx.DrainAll();
    EXPECT_EQ(fx.Send(alice, "325 " + std::string(c.args)), c.ok);
    EXPECT_EQ(alice.Closed(), !c.ok);
    EXPECT_EQ(alice.Output(), "");
    if (c.otherMemberOnline) {
      EXPECT_EQ(bob.Output(), c.ok && c.args == "room||" ? "425 room|alice||\r\n" : "");
    }
  }
}

// A few users joining, talking, listing and leaving at once, with two of them racing to create
// the same names. Checked for its invariants here and for data races under the thread sanitizer.
TEST(ChannelConcurrency, CommandsFromManyConnectionsKeepTheRegistryConsistent) {
  constexpr int kUsers = 4;
  constexpr int kRounds = 150;
  constexpr int kSharedNames = 20;
  ServerFixture fx;
  std::vector<FakeUser*> users;
  for (int i = 0; i < kUsers; ++i) users.push_back(&fx.Online("u" + std::to_string(i)));
  auto& owner = *users[0];
  for (std::string_view name : {"c0", "c1", "c2"}) {
    ASSERT_TRUE(fx.Send(owner, "250 " + std::string(name) + "|d|0|0|0"));
  }
  ASSERT_TRUE(fx.Send(owner, "250 listed|d|0|0|1"));
  for (int i = 0; i < kUsers; ++i) {
    ASSERT_TRUE(fx.Send(owner, "251 listed|u" + std::to_string(i) + "|||"));
  }

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kUsers; ++t) {
    // The thread number is captured by value because the loop changes it; everything else is
    // shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      FakeUser& me = *users[static_cast<std::size_t>(t)];
      for (int round = 0; round < kRounds; ++round) {
        // The offset spreads the threads over the three channels: in round 0 they use c0, c1, c2
        // and c0, so threads 0 and 3 meet in one channel while the others work elsewhere.
        const std::string channel = "c" + std::to_string((round + t) % 3);
        bool ok = fx.Send(me, "650 " + channel) && fx.Send(me, "650 listed") &&
                  fx.Send(me, "325 " + channel + "|r" + std::to_string(round)) &&
                  fx.Send(me, "651 " + channel) && fx.Send(me, "651 listed");
        // Threads 0 and 1 both try to create n0 to n19. The loser finds the name taken, which
        // still counts as success, so failures stays at zero whoever wins.
        if (t < 2 && round < kSharedNames) {
          ok = ok &&
               fx.Send(me, "250 n" + std::to_string(round) + "|by" + std::to_string(t) + "|0|0|0");
        }
        if (round % 25 == 0) ok = ok && fx.Send(me, "252");
        if (!ok) ++failures;
        me.Output();  // keep the socket buffer from filling
      }
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  // Each join was paired with a leave. Open channels drop the entry and end up empty, while the
  // listed one keeps its four entries and only loses the present marks.
  for (std::string_view name : {"c0", "c1", "c2"}) EXPECT_EQ(Roster(fx.ctx(), name), "") << name;
  EXPECT_EQ(Roster(fx.ctx(), "listed"), "u0,u1,u2,u3");
  std::lock_guard lock(fx.ctx().channels.mutex);
  std::set<std::string> names;
  for (const auto& channel : fx.ctx().channels.ChannelsLocked()) names.insert(channel->Name.str());
  // A name created twice would be stored twice but counted once in the set, making the sizes
  // differ. The expected total is c0 to c2, "listed" and the 20 raced names, 24 in all.
  EXPECT_EQ(names.size(), fx.ctx().channels.ChannelsLocked().size());
  EXPECT_EQ(names.size(), 4u + kSharedNames);
}

}  // namespace
}  // namespace korvane::testing
