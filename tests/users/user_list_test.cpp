// The user list a login is sent is the table's shared, ready list: the same bytes a walk of the
// records would give at that moment, built once per change and never changed under a login that
// is still sending it.
#include "users/user_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_client.h"
#include "support/login.h"
#include "users/user_lines.h"

namespace korvane::testing {
namespace {

// The list as a walk of the records builds it now: every record, last to first.
std::string ListFromRecords(ServerFixture& fx) {
  std::lock_guard lock(fx.ctx().UsersTable.mutex);
  std::string list;
  const auto& records = fx.ctx().UsersTable.RecordsLocked();
  for (auto it = records.rbegin(); it != records.rend(); ++it) AppendListLines(list, **it);
  return list;
}

// The list a login was sent: after its 212 and topic, as many lines as `expected` has.
std::string ListSent(const std::vector<std::string>& lines, const std::string& expected) {
  const std::size_t count = static_cast<std::size_t>(std::count(expected.begin(), expected.end(), '\n'));
  const auto ack = std::find(lines.begin(), lines.end(), "212\r\n");
  std::string text;
  if (ack == lines.end()) return text;
  for (auto it = ack + 2; it < lines.end() && count > static_cast<std::size_t>(it - ack - 2); ++it) {
    text += *it;
  }
  return text;
}

std::shared_ptr<const UserList> CurrentList(ServerFixture& fx) {
  std::lock_guard lock(fx.ctx().UsersTable.mutex);
  return fx.ctx().UsersTable.UserListLocked();
}

// A change that lands between two logins: the first login keeps the list as it was at its
// moment (its output is still queued, unsent), the second gets the change, and both are exactly
// what a walk of the records gave at their moment.
TEST(UserList, AChangeBetweenTwoLoginsReachesOnlyTheLaterOne) {
  ServerFixture fx;
  constexpr unsigned kShift = 5;
  fx.ctx().UsersTable.SetListSegmentShift(kShift);
  auto& bob = fx.Connect();
  ASSERT_TRUE(fx.Send(bob, LoginLine("Bob", 0)));
  // Enough records for several segments, so the change touches one among kept ones.
  std::vector<FakeUser*> crowd;
  for (int i = 0; i < 3 << kShift; ++i) {
    crowd.push_back(&fx.Connect());
    ASSERT_TRUE(fx.Send(*crowd.back(), LoginLine("u" + std::to_string(i), i % 4)));
  }
  fx.DrainAll();

  auto& ann = fx.Connect();
  auto& cara = fx.Connect();
  ASSERT_TRUE(fx.Send(ann, LoginLine("Ann")));
  const std::string annExpected = ListFromRecords(fx);
  const auto annList = CurrentList(fx);

  ASSERT_TRUE(fx.Send(bob, "016 2"));
  ASSERT_TRUE(fx.Send(bob, "156 out to lunch"));
  ASSERT_TRUE(fx.Send(*crowd[5], "016 0"));
  ASSERT_TRUE(fx.Send(cara, LoginLine("Cara")));
  const std::string caraExpected = ListFromRecords(fx);
  ASSERT_NE(annExpected, caraExpected);
  ASSERT_NE(caraExpected.find("872 Bob out to lunch\r\n"), std::string::npos);

  // Ann read nothing before the changes: her list is still the one of her moment, and the
  // changes reach her after it as broadcasts.
  const auto annLines = ann.Lines();
  ASSERT_GE(annLines.size(), 3u);
  EXPECT_EQ(annLines[0], "212\r\n");
  EXPECT_EQ(ListSent(annLines, annExpected), annExpected);
  EXPECT_EQ(annLines.back().rfind("113 Cara|", 0), 0u);
  EXPECT_EQ(ListSent(cara.Lines(), caraExpected), caraExpected);

  // Two changes in distant records rebuilt their own segments; the others are the same buffers.
  const auto caraList = CurrentList(fx);
  std::set<const UserListSegment*> before;
  for (const auto& segment : annList->segments) before.insert(segment.get());
  std::size_t kept = 0;
  for (const auto& segment : caraList->segments) kept += before.count(segment.get());
  EXPECT_GE(kept, 1u);
  EXPECT_LT(kept, caraList->segments.size());
}

// With nothing changed the next login is sent the very same buffers; each kind of change makes
// a new list that the next login's bytes match.
TEST(UserList, BuiltOncePerChangeAndSharedUntilTheNext) {
  ServerFixture fx;
  fx.ctx().UsersTable.SetListSegmentShift(1);  // a few records per segment
  auto& bob = fx.Connect();
  ASSERT_TRUE(fx.Send(bob, LoginLine("Bob", 1)));
  auto& dan = fx.Connect();
  ASSERT_TRUE(fx.Send(dan, LoginLine("Dan", 0)));
  const auto first = CurrentList(fx);
  EXPECT_EQ(CurrentList(fx), first);

  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Change> changes = {
      {"status", [&] { ASSERT_TRUE(fx.Send(bob, "016 3")); }},
      {"status message", [&] { ASSERT_TRUE(fx.Send(bob, "156 back soon")); }},
      {"a new connection", [&] { fx.Connect("10.0.0.9"); }},
      {"a login", [&] { ASSERT_TRUE(fx.Send(fx.Connect(), LoginLine("Eve", 2))); }},
      {"a leave", [&] { fx.Disconnect(dan); }},
      {"a returning user", [&] { ASSERT_TRUE(fx.Send(fx.Connect(), LoginLine("Dan", 1))); }},
      {"a repeated login that renames", [&] { ASSERT_TRUE(fx.Send(bob, LoginLine("Bea", 2))); }},
  };
  auto previous = CurrentList(fx);
  for (const auto& change : changes) {
    change.make();
    const auto list = CurrentList(fx);
    EXPECT_NE(list, previous) << change.what;
    EXPECT_EQ(CurrentList(fx), list) << change.what;
    std::string bytes;
    std::size_t lines = 0;  // each segment's count, which the sent-lines figure takes as it is
    for (const auto& segment : list->segments) {
      bytes += segment->bytes;
      lines += segment->lines;
    }
    EXPECT_EQ(bytes, ListFromRecords(fx)) << change.what;
    EXPECT_EQ(list->bytes, bytes.size()) << change.what;
    EXPECT_EQ(lines, static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')))
        << change.what;
    previous = list;
  }
}

}  // namespace
}  // namespace korvane::testing
