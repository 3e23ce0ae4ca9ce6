#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_client.h"

namespace korvane::testing {
namespace {

const std::string kTail = " 30-12-1899 x 31-12-2030 23:59:59 ";

class StoredCommandsTest : public ::testing::Test {
 protected:
  std::vector<int32_t> Ids() {
    std::lock_guard lock(fx.ctx().storedMessages.mutex);
    std::vector<int32_t> ids;
    for (const auto& m : fx.ctx().storedMessages.RecordsLocked()) ids.push_back(m.Id);
    return ids;
  }
  void Store(FakeUser& user, std::string_view recipient, std::string_view text) {
    ASSERT_TRUE(fx.Send(user, "468 " + user.record->Nick.str() + " " + std::string(recipient) +
                                  kTail + std::string(text)));
  }

  ServerFixture fx;
  FakeUser& alice = fx.Online("alice");
  FakeUser& bob = fx.Online("bob");
};

TEST_F(StoredCommandsTest, NumbersRiseAndTheNewestNumberIsGivenOutAgain) {
  Store(alice, "bob", "one");
  Store(alice, "bob", "two");
  EXPECT_EQ(Ids(), (std::vector<int32_t>{1, 2}));
  ASSERT_TRUE(fx.Send(alice, "469 2"));
  Store(bob, "alice", "again");
  EXPECT_EQ(Ids(), (std::vector<int32_t>{1, 2}));
  ASSERT_TRUE(fx.Send(alice, "469 1"));
  Store(alice, "bob", "three");
  EXPECT_EQ(Ids(), (std::vector<int32_t>{2, 3}));
  ASSERT_TRUE(fx.Send(bob, "469 2"));
  ASSERT_TRUE(fx.Send(alice, "469 3"));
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
        fx.ctx().storedMessages.Add(message);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto ids = Ids();
  ASSERT_EQ(ids.size(), std::size_t{kThreads * kEach});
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
  auto& carol = fx.Online("carol");
  ASSERT_TRUE(fx.Send(carol, "467"));
  EXPECT_TRUE(carol.Lines().empty());
}

TEST_F(StoredCommandsTest, StoreFailuresEndTheConnectionAndStoreNothing) {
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

  Store(alice, "bob", "three");
  for (const char* bad : {"", "x", "1 ", "2147483648"}) {
    SCOPED_TRACE(bad);
    auto& user = fx.Online("alice");
    EXPECT_FALSE(fx.Send(user, std::string("469 ") + bad));
    EXPECT_TRUE(user.Closed());
    EXPECT_EQ(Ids(), (std::vector<int32_t>{1}));
  }
}

}  // namespace
}  // namespace korvane::testing
