#include "common/table_mutex.h"

#include <system_error>

namespace korvane {

namespace {

void Check(int rc, const char* what) {
  if (rc != 0) throw std::system_error(rc, std::generic_category(), what);
}

}  // namespace

TableMutex::TableMutex() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // Look-ups never take it twice, so a waiting writer may hold new readers back: a busy relay
  // cannot starve a login or a disconnect.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  const int rc = pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
  Check(rc, "table lock");
}

TableMutex::~TableMutex() { pthread_rwlock_destroy(&lock_); }

bool TableMutex::HeldByMe() const {
  return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void TableMutex::lock() {
  if (HeldByMe()) {
    ++depth_;
    return;
  }
  Check(pthread_rwlock_wrlock(&lock_), "table lock");
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  depth_ = 1;
}

bool TableMutex::try_lock() {
  if (HeldByMe()) {
    ++depth_;
    return true;
  }
  if (pthread_rwlock_trywrlock(&lock_) != 0) return false;
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  depth_ = 1;
  return true;
}

void TableMutex::unlock() {
  if (--depth_ > 0) return;
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  pthread_rwlock_unlock(&lock_);
}

void TableMutex::lock_shared() { Check(pthread_rwlock_rdlock(&lock_), "table lock"); }

void TableMutex::unlock_shared() { pthread_rwlock_unlock(&lock_); }

}  // namespace korvane
