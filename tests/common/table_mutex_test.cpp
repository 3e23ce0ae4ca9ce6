// The table lock: re-entrant and exclusive for walks and changes, shared among look-ups, and a
// look-up by the thread that holds it exclusively needs nothing more.
#include "common/table_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace korvane {
namespace {

TEST(TableMutex, ExclusiveIsReentrantAndKeepsOthersOut) {
  TableMutex m;
  {
    std::unique_lock outer(m);
    EXPECT_TRUE(m.HeldByMe());
    {
      std::unique_lock inner(m);  // the same thread again
      EXPECT_TRUE(m.HeldByMe());
    }
    EXPECT_TRUE(m.HeldByMe());
    std::thread other([&] {
      EXPECT_FALSE(m.HeldByMe());
      EXPECT_FALSE(m.try_lock());
    });
    other.join();
  }
  EXPECT_FALSE(m.HeldByMe());
  std::thread other([&] {
    ASSERT_TRUE(m.try_lock());
    m.unlock();
  });
  other.join();
}

TEST(TableMutex, ReadersNeverSeeAChangeHalfDone) {
  TableMutex m;
  int a = 0, b = 0;  // a change keeps them equal
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::unique_lock lock(m);
        std::unique_lock again(m);
        ++a;
        ++b;
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock lock(m);
        EXPECT_EQ(a, b);
      }
    });
  }
  threads[0].join();
  threads[1].join();
  stop = true;
  for (std::size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(a, 40000);
  EXPECT_EQ(b, 40000);
}

TEST(TableMutex, AWaitingChangeGoesAheadOfLaterLookUpsAndMoreThreadsThanSlotsShare) {
  TableMutex m;
  std::atomic<int> order{0};
  int changeAt = 0, lookUpAt = 0;
  m.lock_shared();  // a look-up in progress
  std::thread change([&] {
    std::unique_lock lock(m);
    changeAt = ++order;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the change is waiting now
  std::thread later([&] {
    std::shared_lock lock(m);
    lookUpAt = ++order;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(order.load(), 0);  // neither got in while the first look-up holds it
  m.unlock_shared();
  change.join();
  later.join();
  EXPECT_EQ(changeAt, 1);
  EXPECT_EQ(lookUpAt, 2);

  // More threads than slots look up at once while a change keeps a and b equal.
  int a = 0, b = 0;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 24; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock lock(m);
        EXPECT_EQ(a, b);
      }
    });
  }
  for (int i = 0; i < 500; ++i) {
    std::unique_lock lock(m);
    ++a;
    ++b;
  }
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(a, 500);
}

}  // namespace
}  // namespace korvane
