// Mutexes the thread-safety analysis can see: libstdc++'s std::mutex and std::lock_guard carry no
// annotations. std::lock_guard on these is the annotated one below, so a plain
// `std::lock_guard lock(mutex_);` is checked; MutexLock is for a scope that unlocks and locks
// again (a condition wait).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <type_traits>

#include "common/thread_annotations.h"

namespace korvane {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  // Tells the analysis what it cannot see (a condition's predicate runs with the lock held).
  // Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mutex_;
};

// A lock in one 32-bit word, for what there is one of per connection (a std::mutex takes 40
// bytes). Free, it costs one atomic operation to take and one to give back, as std::mutex does; a
// thread that finds it taken sleeps in the kernel until the holder's unlock wakes one waiter.
class CAPABILITY("mutex") WordMutex {
 public:
  void lock() ACQUIRE() {
    uint32_t expected = kFree;
    if (!state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      LockContended(expected);
    }
  }
  bool try_lock() TRY_ACQUIRE(true) {
    uint32_t expected = kFree;
    return state_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void unlock() RELEASE() {
    if (state_.exchange(kFree, std::memory_order_release) == kWaitedFor) WakeOne();
  }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;
  static constexpr uint32_t kWaitedFor = 2;  // held, and someone may be asleep on it
  void LockContended(uint32_t seen);
  void WakeOne();
  std::atomic<uint32_t> state_{kFree};
};
static_assert(sizeof(WordMutex) == 4);

// Re-entrant. The analysis does not model re-entry: a function that may be called with the lock
// held takes it again unannotated, and only the outermost holder is checked.
class CAPABILITY("mutex") RecursiveMutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

// Holds a lock for its scope; unlock() and lock() let a condition wait (std::condition_variable_any)
// use it.
template <typename M>
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mutex_.unlock();
  }

 private:
  M& mutex_;
  bool held_ = true;
};

}  // namespace korvane

namespace korvane {
class TableMutex;
template <typename M>
concept AnnotatedMutex = std::is_same_v<M, Mutex> || std::is_same_v<M, WordMutex> ||
                         std::is_same_v<M, RecursiveMutex> || std::is_same_v<M, TableMutex>;
}  // namespace korvane

namespace std {

// The lock_guard of the annotated mutexes (a specialization for types of ours, which the standard
// allows): the same interface, and the analysis knows what it holds.
template <korvane::AnnotatedMutex M>
class SCOPED_CAPABILITY lock_guard<M> {
 public:
  using mutex_type = M;
  explicit lock_guard(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  lock_guard(M& mutex, adopt_lock_t) REQUIRES(mutex) : mutex_(mutex) {}
  ~lock_guard() RELEASE() { mutex_.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  M& mutex_;
};

}  // namespace std
