// A lock for a table that many threads look things up in and a few walk or change: exclusive and
// re-entrant for a walk or a change, shared for a look-up. Look-ups from many threads run side by
// side instead of queueing behind each other (and sleeping and waking for a few dozen ns of work);
// they still wait for a walk or a change in progress, and a waiting walk or change goes ahead of
// look-ups that come after it. Meets the Lockable requirements, so std::unique_lock works with it.
//
// A look-up counts itself in a slot of its own thread's (a cache line each), not in one word all
// threads write: with every loop looking up the target of each relayed line, one shared word went
// back and forth between the cores twice a line. A walk or a change marks itself and waits for
// the slots to empty; look-ups that find it marked wait behind its mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "common/tuning.h"

namespace korvane {

// The analysis sees it as a capability with exclusive and shared holders. It does not model
// re-entry: a function that may run under the lock takes it again unannotated (see the users
// table's look-ups), and only the outermost holder is checked.
class CAPABILITY("mutex") TableMutex {
 public:
  TableMutex();
  ~TableMutex();
  TableMutex(const TableMutex&) = delete;
  TableMutex& operator=(const TableMutex&) = delete;

  // Exclusive, re-entrant.
  void lock() ACQUIRE();
  bool try_lock() TRY_ACQUIRE(true);
  void unlock() RELEASE();

  // True when the calling thread holds it exclusively (a look-up then needs nothing more).
  bool HeldByMe() const;
  // After HeldByMe said so: tells the analysis, which cannot follow the run-time test.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  // Shared, for look-ups; not re-entrant, and not to be taken by a thread that holds it
  // exclusively (see HeldByMe).
  void lock_shared() ACQUIRE_SHARED();
  void unlock_shared() RELEASE_SHARED();

 private:
  static constexpr std::size_t kReaderSlots = kTableReaderSlots;  // threads beyond share them
  struct alignas(64) ReaderSlot {
    std::atomic<uint32_t> readers{0};
  };
  void WaitForReaders();

  ReaderSlot slots_[kReaderSlots];
  alignas(64) std::atomic<bool> writer_{false};  // a walk or change holds the lock or waits for it
  std::mutex writerMutex_;                       // held by the exclusive holder throughout
  // The exclusive holder. Only that thread writes it while it holds the lock, so a thread that
  // reads its own id here knows it holds the lock.
  std::atomic<std::thread::id> owner_{};
  unsigned depth_ = 0;  // guarded by the exclusive lock
};

// Holds a TableMutex shared for its scope (std::shared_lock carries no annotations).
class SCOPED_CAPABILITY SharedTableLock {
 public:
  explicit SharedTableLock(TableMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) {
    mutex_.lock_shared();
  }
  ~SharedTableLock() RELEASE() { mutex_.unlock_shared(); }
  SharedTableLock(const SharedTableLock&) = delete;
  SharedTableLock& operator=(const SharedTableLock&) = delete;

 private:
  TableMutex& mutex_;
};

}  // namespace korvane
