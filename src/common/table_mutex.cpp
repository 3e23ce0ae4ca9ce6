#include "common/table_mutex.h"

#include <chrono>
#include <cstddef>

namespace korvane {

namespace {

std::atomic<std::size_t> nextSlot{0};

// Each thread's slot, dealt out in turn the first time it looks something up.
std::size_t MySlot(std::size_t slots) {
  thread_local const std::size_t slot = nextSlot.fetch_add(1, std::memory_order_relaxed);
  return slot % slots;
}

}  // namespace

TableMutex::TableMutex() = default;

TableMutex::~TableMutex() = default;

bool TableMutex::HeldByMe() const {
  return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void TableMutex::WaitForReaders() {
  // The mark is set (a full barrier) before the slots are read, and a look-up counts itself
  // (a full barrier) before it reads the mark: one of the two sees the other.
  for (ReaderSlot& slot : slots_) {
    for (int spins = 0; slot.readers.load(std::memory_order_seq_cst) != 0; ++spins) {
      // A look-up takes nanoseconds, unless its thread was preempted in it: then sleep a little.
      if (spins >= 1000) {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      } else if (spins >= 64) {
        std::this_thread::yield();
      }
    }
  }
}

void TableMutex::lock() {
  if (HeldByMe()) {
    ++depth_;
    return;
  }
  writerMutex_.lock();
  writer_.store(true, std::memory_order_seq_cst);
  WaitForReaders();
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  depth_ = 1;
}

bool TableMutex::try_lock() {
  if (HeldByMe()) {
    ++depth_;
    return true;
  }
  if (!writerMutex_.try_lock()) return false;
  writer_.store(true, std::memory_order_seq_cst);
  WaitForReaders();
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  depth_ = 1;
  return true;
}

void TableMutex::unlock() {
  if (--depth_ > 0) return;
  owner_.store(std::thread::id(), std::memory_order_relaxed);
  writer_.store(false, std::memory_order_release);
  writerMutex_.unlock();
}

void TableMutex::lock_shared() {
  ReaderSlot& slot = slots_[MySlot(kReaderSlots)];
  for (;;) {
    slot.readers.fetch_add(1, std::memory_order_seq_cst);
    if (!writer_.load(std::memory_order_seq_cst)) return;
    slot.readers.fetch_sub(1, std::memory_order_release);
    // A walk or change holds it or waits for it: wait behind it, without spinning.
    std::lock_guard wait(writerMutex_);
  }
}

void TableMutex::unlock_shared() {
  slots_[MySlot(kReaderSlots)].readers.fetch_sub(1, std::memory_order_release);
}

}  // namespace korvane
