#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "support/fake_client.h"
#include "support/login.h"

namespace korvane::testing {
namespace {

// Carries its own blank at both ends, so it fits straight between recipient and text. The "x"
// stands where a time belongs and is still accepted; the list test sees it come back as 00:00:00.
const std::string kTail = " 30-12-1899 x 31-12-2030 23:59:59 ";

// GoogleTest builds a new fixture object for each test, so every test starts with an empty list
// and numbering from 1.
class StoredCommandsTest : public ::testing::Test {
 protected:
  // Copies the numbers out in list order under the list's mutex, so the caller compares a snapshot
  // without holding the lock.
  std::vector<int32_t> Ids() {
    std::lock_guard lock(fx.ctx().storedMessages.mutex);
    std::vector<int32_t> ids;
    for (const auto& m : fx.ctx().storedMessages.RecordsLocked()) ids.push_back(m.Id);
    return ids;
  }
  // Sends the user's own nick as sender, since a foreign one is dropped while Send still returns
  // true. Success here therefore shows only that the connection goes on; tests check Ids() for the
  // record itself.
  void Store(FakeUser& user, std::string_view recipient, std::string_view text) {
    ASSERT_TRUE(fx.Send(user, "468 " + user.record->Nick.str() + " " + std::string(recipient) +
                                  kTail + std::string(text)));
  }

  // Must stay declared before the users: members are initialised in declaration order, and both
  // references come from this object.
  ServerFixture fx;
  FakeUser& alice = fx.Online("alice");
  FakeUser& bob = fx.Online("bob");
};

TEST_F(StoredCommandsTest, NumbersRiseAndTheNewestNumberIsGivenOutAgain) {
  Store(alice, "bob", "one");
  Store(alice, "bob", "two");
  EXPECT_EQ(Ids(), (std::vector<int32_t>{1, 2}));
  // With 2 gone the highest number left is 1, so the next store gets 2 again.
  ASSERT_TRUE(fx.Send(alice, "469 2"));
  Store(bob, "alice", "again");
  EXPECT_EQ(Ids(), (std::vector<int32_t>{1, 2}));
  ASSERT_TRUE(fx.Send(alice, "469 1"));
  Store(alice, "bob", "three");
  // The gap at 1 is not refilled: the new number follows the highest one present, 2, and becomes
  // 3.
  EXPECT_EQ(Ids(), (std::vector<int32_t>{2, 3}));
  ASSERT_TRUE(fx.Send(bob, "469 2"));
  ASSERT_TRUE(fx.Send(alice, "469 3"));
  // Bob's 2 and alice's 3 are both deleted, each by its sender, so the list is empty and numbering
  // restarts at 1.
  Store(alice, "bob", "first again");
  EXPECT_EQ(Ids(), (std::vector<int32_t>{1}));
}

TEST_F(StoredCommandsTest, ConcurrentStoresGetDistinctNumbers) {
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < kEach; ++i) {
        auto message = TStoredMessages{};
        message.Sender = "alice";
        // Called directly, without a command or connection; the test needs all 200 records from
        // the one sender to be taken.
        fx.ctx().storedMessages.Add(message);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto ids = Ids();
  ASSERT_EQ(ids.size(), std::size_t{kThreads * kEach});
  // Checks list order as well as uniqueness: numbering and appending must happen as one step, or
  // two threads could share a number or append out of turn.
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<int32_t>(i + 1));
}

TEST_F(StoredCommandsTest, ListShowsOnlyTheSendersOwnMessagesNewestFirst) {
  Store(alice, "bob", "Hello there");
  ASSERT_TRUE(fx.Send(alice, "468 alice carol 01-01-2031 08:00:00 02-01-2031 09:30:05 later"));
  Store(bob, "alice", "from bob");
  fx.DrainAll();

  ASSERT_TRUE(fx.Send(alice, "467"));
  EXPECT_EQ(alice.Lines(),
            (std::vector<std::string>{
                "487 2 alice carol 01-01-2031 08:00:00 02-01-2031 09:30:05 later\r\n",
                "487 1 alice bob 30-12-1899 00:00:00 31-12-2030 23:59:59 Hello there\r\n"}));
  // The list is by sender: bob sees his own, not the ones waiting for him.
  ASSERT_TRUE(fx.Send(bob, "467 ignored"));
  EXPECT_EQ(bob.Lines(),
            (std::vector<std::string>{
                "487 3 bob alice 30-12-1899 00:00:00 31-12-2030 23:59:59 from bob\r\n"}));
  // Carol is the recipient of message 2 but has sent none, so her list is empty.
  auto& carol = fx.Online("carol");
  ASSERT_TRUE(fx.Send(carol, "467"));
  EXPECT_TRUE(carol.Lines().empty());
}

TEST_F(StoredCommandsTest, StoreFailuresEndTheConnectionAndStoreNothing) {
  // The line ends right after the second time, with no text field.
  EXPECT_FALSE(fx.Send(alice, "468 alice bob 30-12-1899 x 31-12-2030 23:59:59"));
  EXPECT_TRUE(alice.Closed());
  EXPECT_TRUE(alice.Lines().empty());
  // A foreign sender field is dropped without a word and the connection goes on.
  EXPECT_TRUE(fx.Send(bob, "468 alice bob 30-12-1899 x 31-12-2030 23:59:59 hi"));
  EXPECT_FALSE(bob.Closed());
  EXPECT_EQ(fx.ctx().storedMessages.Size(), 0u);
}

TEST_F(StoredCommandsTest, DeleteByNumber) {
  Store(alice, "bob", "one");
  Store(alice, "bob", "two");
  struct Row {
    FakeUser* who;
    const char* args;
    bool ok;
    std::vector<int32_t> left;
  };
  // The rows share one list and run in order, so each expected remainder builds on the row before:
  // {1, 2} until " +1" leaves {2}, then "$2" empties it.
  const Row rows[] = {
      {&bob, "2", true, {1, 2}},    // not bob's message: nothing is deleted
      {&alice, "7", true, {1, 2}},  // no such number
      {&alice, " +1", true, {2}},   // the strict conversion allows leading blanks and a sign
      {&alice, "$2", true, {}},     // and hexadecimal
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args);
    EXPECT_EQ(fx.Send(*row.who, std::string("469 ") + row.args), row.ok);
    EXPECT_EQ(Ids(), row.left);
  }
  EXPECT_TRUE(alice.Lines().empty());
  EXPECT_TRUE(bob.Lines().empty());

  // The table emptied the list, so this message is number 1 and must survive every malformed
  // delete below.
  Store(alice, "bob", "three");
  // A trailing blank is refused although a leading one is allowed, and 2147483648 is one above the
  // largest int32_t.
  for (const char* bad : {"", "x", "1 ", "2147483648"}) {
    SCOPED_TRACE(bad);
    // A new client each time, because the refused command closes the connection it came on.
    auto& user = fx.Online("alice");
    EXPECT_FALSE(fx.Send(user, std::string("469 ") + bad));
    EXPECT_TRUE(user.Closed());
    EXPECT_EQ(Ids(), (std::vector<int32_t>{1}));
  }
}

}  // namespace
}  // namespace korvane::testing

namespace korvane::testing {
namespace {

// The caps fire at their setting and not before: the refused 468 ends its connection and stores
// nothing, is logged with the address and counted; 0 is no cap.
TEST(StoredCaps, EachCapFiresAtItsSettingAndNotBefore) {
  struct Case {
    const char* name;
    const char* config;
    int aliceMay;   // alice's stores that go through
    int othersMay;  // then one each from bob, carol, ... up to this many
    const char* logged;
  };
  // In the second case the sender cap is switched off, so alice alone can fill all 5 places and
  // nobody else gets one.
  const Case cases[] = {
      {"per sender", "[General]\nMaxStoredMessagesPerSender=3\n", 3, 4,
       "refused at MaxStoredMessagesPerSender=3"},
      {"in all", "[General]\nMaxStoredMessages=5\nMaxStoredMessagesPerSender=0\n", 5, 0,
       "refused at MaxStoredMessages=5"},
      {"defaults", "", 100, 4, "refused at MaxStoredMessagesPerSender=100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    std::mutex logMutex;
    SetLogSink([&](LogLevel, std::string_view line) {
      std::lock_guard lock(logMutex);
      log.emplace_back(line);
    });
    ServerFixture fx(c.config);
    auto& alice = fx.Online("alice", 0, "", "10.1.2.3");
    for (int i = 0; i < c.aliceMay; ++i) {
      ASSERT_TRUE(fx.Send(alice, "468 alice bob" + kTail + std::to_string(i))) << i;
    }
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(fx.Send(alice, "468 alice bob" + kTail + "one too many"));
    EXPECT_TRUE(alice.Closed());
    EXPECT_TRUE(alice.Lines().empty());
    EXPECT_EQ(fx.ctx().storedMessages.Size(), static_cast<std::size_t>(c.aliceMay));
    const auto& list = fx.ctx().storedMessages;
    // Exactly one refusal is counted in total; the logged setting tells which cap it was.
    EXPECT_EQ(list.RefusedForSender() + list.RefusedForList(), 1u);
    {
      std::lock_guard lock(logMutex);
      ASSERT_EQ(log.size(), 1u);
      EXPECT_NE(log[0].find(c.logged), std::string::npos) << log[0];
      EXPECT_NE(log[0].find("10.1.2.3"), std::string::npos) << log[0];
      EXPECT_EQ(log[0].find("one too many"), std::string::npos);  // never the text
    }
    // Other senders: their own cap, or none left in all.
    for (int i = 0; i < 4; ++i) {
      auto& other = fx.Online("user" + std::to_string(i));
      EXPECT_EQ(fx.Send(other, "468 user" + std::to_string(i) + " bob" + kTail + "x"),
                i < c.othersMay);
    }
    // Removed while log and logMutex still exist, as the sink holds references to both.
    SetLogSink(nullptr);
  }
}

// One host renaming through nicks: the per-sender count stays with the connection, and the
// address's share holds across its connections, while another host still stores. An exempt
// address ([Exempt], or loopback with ExemptLoopback on) has no share.
TEST(StoredCaps, ARenamingHostGetsNoMoreThanItsShare) {
  struct Case {
    const char* name;
    const char* extra;
    const char* address;
    bool limited;
  };
  const Case cases[] = {
      {"limited", "ExemptLoopback=0\n", "10.0.0.9", true},
      {"loopback, not exempt", "ExemptLoopback=0\n", "127.0.0.1", true},
      {"loopback, exempt", "ExemptLoopback=1\n", "127.0.0.1", false},
      {"listed exempt", "ExemptLoopback=0\n[Exempt]\n1=10.0.*\n", "10.0.0.9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    std::mutex logMutex;
    SetLogSink([&](LogLevel, std::string_view line) {
      std::lock_guard lock(logMutex);
      log.emplace_back(line);
    });
    ServerFixture fx(std::string("[General]\nMaxStoredMessagesPerSender=2\n"
                                 "MaxStoredMessagesPerAddress=5\n") + c.extra);
    auto store = [&](FakeUser& user) {
      return fx.Send(user, "468 " + user.record->Nick.str() + " bob" + kTail + "x");
    };
    // Two as n0, then renamed: the connection has used its two.
    auto& first = fx.Online("n0", 0, "", c.address);
    ASSERT_TRUE(store(first));
    ASSERT_TRUE(store(first));
    ASSERT_TRUE(fx.Send(first, LoginLine("n1")));
    EXPECT_FALSE(store(first));
    EXPECT_TRUE(first.Closed());
    EXPECT_EQ(fx.ctx().storedMessages.Size(), 2u);
    // New connections from the same address, each under a new nick.
    int stored = 2;
    for (int i = 2; i < 12; ++i) {
      auto& next = fx.Online("n" + std::to_string(i), 0, "", c.address);
      if (!store(next)) break;
      ++stored;
    }
    EXPECT_EQ(stored, c.limited ? 5 : 12);
    if (c.limited) {
      std::lock_guard lock(logMutex);
      EXPECT_NE(log.back().find("MaxStoredMessagesPerAddress=5"), std::string::npos) << log.back();
    }
    auto& bystander = fx.Online("other", 0, "", "10.9.9.9");
    EXPECT_TRUE(store(bystander));
    SetLogSink(nullptr);
  }
}

TEST(StoredCaps, ZeroMeansNoCap) {
  ServerFixture fx("[General]\nMaxStoredMessagesPerSender=0\nMaxStoredMessages=0\n");
  auto& alice = fx.Online("alice");
  // 250 is well past the default of 100 per sender, so a zero read as "use the default" would fail
  // here.
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(fx.Send(alice, "468 alice bob" + kTail + "x"));
  EXPECT_EQ(fx.ctx().storedMessages.Size(), 250u);
}

// A long list comes out whole, newest first, each message once, though it is sent in chunks; the
// others' messages in between are skipped.
TEST(StoredList, ALongListComesOutWholeInChunks) {
  ServerFixture fx("[General]\nMaxStoredMessagesPerSender=0\n");
  auto& alice = fx.Online("alice");
  auto& bob = fx.Online("bob");
  constexpr int kCount = 200;
  for (int i = 1; i <= kCount; ++i) {
    ASSERT_TRUE(fx.Send(alice, "468 alice bob" + kTail + "a" + std::to_string(i)));
    // Puts 66 of bob's messages among alice's 200.
    if (i % 3 == 0) ASSERT_TRUE(fx.Send(bob, "468 bob alice" + kTail + "b"));
  }
  fx.DrainAll();
  ASSERT_TRUE(fx.Send(alice, "467"));
  std::string all;
  // One read may return only part of the list, so reading goes on until 200 line ends have
  // arrived, giving up after 100 tries.
  for (int tries = 0; tries < 100 && std::count(all.begin(), all.end(), '\n') < kCount; ++tries) {
    all += alice.Output();
  }
  std::vector<std::string> texts;
  std::size_t at = 0;
  while (at < all.size()) {
    const auto end = all.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = all.substr(at, end - at);
    ASSERT_EQ(line.rfind("487 ", 0), 0u) << line;
    // The stored texts contain no blank, so the last word of the line is the whole text.
    texts.push_back(line.substr(line.rfind(' ') + 1));
    at = end + 2;
  }
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kCount));
  // Runs from "a200" down to "a1", so a lost, repeated or misplaced message at a chunk border
  // shows up.
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(texts[i], "a" + std::to_string(kCount - i));
}

}  // namespace
}  // namespace korvane::testing
