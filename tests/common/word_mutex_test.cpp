// The one-word lock: mutual exclusion under contention (where its sleeping and waking paths run),
// and a waiter that sleeps until the holder lets go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace korvane {
namespace {

TEST(WordMutex, KeepsEveryIncrementUnderContention) {
  WordMutex m;
  long counter = 0;  // plain: a lost update or a race (under the thread sanitizer) is the fault
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard lock(m);
        ++counter;
        // Now and then hold it across a yield, so that others find it taken and go to sleep.
        if (i % 512 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST(WordMutex, AWaiterSleepsUntilTheHolderUnlocks) {
  WordMutex m;
  m.lock();
  EXPECT_FALSE(m.try_lock());
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    std::lock_guard lock(m);
    entered.store(true);
  });
  // Long enough for the waiter to be asleep on the word, not only spinning at its first look.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.load());
  m.unlock();
  waiter.join();
  EXPECT_TRUE(entered.load());
  ASSERT_TRUE(m.try_lock());
  m.unlock();
}

}  // namespace
}  // namespace korvane
