// The nick lookups answer exactly what a walk of the whole table from its end answers, however
// records come, go, change their nick or their status.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "users/users_table.h"

namespace korvane {
namespace {

// What the lookups must answer: the record nearest the end with the nick and the status test.
UserRef Walk(const TtblUsers& table, std::string_view nick, bool online) {
  std::lock_guard lock(table.mutex);
  const auto& records = table.RecordsLocked();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if ((*it)->Nick == nick && ((*it)->Status.load() != 4) == online) return *it;
  }
  return nullptr;
}

// Nicks that collide, differ only in case, are empty, or only match once cut to 20.
const std::vector<std::string> kNicks = {
    "ann", "Ann", "bob", "", "abcdefghijklmnopqrst", "abcdefghijklmnopqrstu", "carol"};

void ExpectSameAsWalk(const TtblUsers& table, const std::string& context) {
  for (const std::string& nick : kNicks) {
    EXPECT_EQ(table.FindOnlineUser(nick), Walk(table, nick, true)) << context << " " << nick;
    EXPECT_EQ(table.FindOfflineEntry(nick), Walk(table, nick, false)) << context << " " << nick;
    EXPECT_EQ(table.IsNickFree(nick), Walk(table, nick, true) == nullptr) << context << " " << nick;
  }
}

TEST(UsersIndex, LookupsMatchAWalkOfTheTableThroughRandomChanges) {
  std::mt19937 random(20240611);
  TtblUsers table;
  std::vector<UserRef> outside;  // removed records, whose nick may still be changed
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  for (int step = 0; step < 4000; ++step) {
    std::vector<UserRef> records;
    {
      std::lock_guard lock(table.mutex);
      records = table.RecordsLocked();
    }
    const int action = static_cast<int>(pick(6));
    if (action == 0 || records.empty()) {
      auto record = std::make_shared<TUsersHistory>();
      record->Nick = kNicks[pick(kNicks.size())];
      record->Status = static_cast<int32_t>(pick(6));
      table.Append(record);
    } else if (action == 1) {
      UserRef victim = records[pick(records.size())];
      EXPECT_TRUE(table.Remove(victim.get()));
      EXPECT_FALSE(table.Remove(victim.get()));
      outside.push_back(victim);
    } else if (action == 2) {
      std::lock_guard lock(table.mutex);
      records[pick(records.size())]->Nick = kNicks[pick(kNicks.size())];
    } else if (action == 3) {
      records[pick(records.size())]->Nick.clear();  // without the lock: the nick takes it
    } else if (action == 4) {
      records[pick(records.size())]->Status = pick(2) ? 4 : static_cast<int32_t>(pick(4));
    } else if (!outside.empty()) {
      outside[pick(outside.size())]->Nick = kNicks[pick(kNicks.size())];  // no longer indexed
    }
    ExpectSameAsWalk(table, "step " + std::to_string(step));
    if (HasFailure()) return;
  }
}

TEST(UsersIndex, ARenamedRecordIsFoundUnderItsNewNickOnly) {
  TtblUsers table;
  auto older = std::make_shared<TUsersHistory>();
  older->Nick = "bea";
  auto guest = std::make_shared<TUsersHistory>();  // connected before the other, logs in later
  table.Append(guest);
  table.Append(older);
  guest->Nick = "bea";
  // Table order counts, not the order of renaming: the record appended last is nearest the end.
  EXPECT_EQ(table.FindOnlineUser("bea"), older);
  older->Nick = "ann";
  EXPECT_EQ(table.FindOnlineUser("bea"), guest);
  EXPECT_EQ(table.FindOnlineUser("ann"), older);
  guest->Nick.clear();
  EXPECT_EQ(table.FindOnlineUser("bea"), nullptr);
  EXPECT_EQ(table.FindOnlineUser(""), guest);  // an empty nick with a status other than 4
}

TEST(UsersIndex, RecordsOutlivingTheirTableKeepTheirNick) {
  UserRef kept;
  {
    TtblUsers table;
    kept = std::make_shared<TUsersHistory>();
    table.Append(kept);
  }
  kept->Nick = "after";
  EXPECT_EQ(kept->Nick.str(), "after");
}

TEST(UsersIndex, LookupsRunWhileOtherThreadsRenameAppendAndRemove) {
  TtblUsers table;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      std::vector<UserRef> mine;
      for (int i = 0; i < 3000; ++i) {
        if (mine.size() < 8 || random() % 3 == 0) {
          auto record = std::make_shared<TUsersHistory>();
          record->Status = static_cast<int32_t>(random() % 5);
          table.Append(record);
          mine.push_back(record);
        }
        UserRef& r = mine[random() % mine.size()];
        {
          std::lock_guard lock(table.mutex);
          r->Nick = kNicks[random() % kNicks.size()];
        }
        r->Status = static_cast<int32_t>(random() % 5);
        if (random() % 4 == 0) {
          table.Remove(r.get());
          r = mine.back();
          mine.pop_back();
        }
      }
      for (auto& r : mine) table.Remove(r.get());
    });
  }
  std::thread reader([&] {
    while (!stop.load()) {
      for (const std::string& nick : kNicks) {
        table.FindOnlineUser(nick);
        table.FindOfflineEntry(nick);
      }
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(table.Size(), 0u);
  for (const std::string& nick : kNicks) EXPECT_TRUE(table.IsNickFree(nick));
}

}  // namespace
}  // namespace korvane
