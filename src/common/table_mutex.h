// A lock for a table that many threads look things up in and a few walk or change: exclusive and
// re-entrant for a walk or a change, shared for a look-up. Look-ups from many threads run side by
// side instead of queueing behind each other (and sleeping and waking for a few dozen ns of work);
// they still wait for a walk or a change in progress, and a waiting walk or change goes ahead of
// look-ups that come after it. Meets the Lockable requirements, so std::unique_lock works with it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <thread>

namespace korvane {

class TableMutex {
 public:
  TableMutex();
  ~TableMutex();
  TableMutex(const TableMutex&) = delete;
  TableMutex& operator=(const TableMutex&) = delete;

  // Exclusive, re-entrant.
  void lock();
  bool try_lock();
  void unlock();

  // True when the calling thread holds it exclusively (a look-up then needs nothing more).
  bool HeldByMe() const;
  // Shared, for look-ups; not re-entrant, and not to be taken by a thread that holds it
  // exclusively (see HeldByMe).
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
  // The exclusive holder. Only that thread writes it while it holds the lock, so a thread that
  // reads its own id here knows it holds the lock.
  std::atomic<std::thread::id> owner_{};
  unsigned depth_ = 0;  // guarded by the exclusive lock
};

}  // namespace korvane
