#include "common/mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace korvane {

namespace {

// The kernel compares the word with `value` and sleeps only while they are equal, so a wake-up
// between the look and the sleep is never lost.
void FutexWait(std::atomic<uint32_t>& word, uint32_t value) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr,
            nullptr, 0);
}

}  // namespace

void WordMutex::LockContended(uint32_t seen) {
  // Whoever takes the lock from here on marks it waited for: it cannot know that it was the last
  // sleeper, so its unlock wakes one more, which at worst finds the lock free or taken again.
  if (seen != kWaitedFor) seen = state_.exchange(kWaitedFor, std::memory_order_acquire);
  while (seen != kFree) {
    FutexWait(state_, kWaitedFor);
    seen = state_.exchange(kWaitedFor, std::memory_order_acquire);
  }
}

void WordMutex::WakeOne() {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1, nullptr,
            nullptr, 0);
}

}  // namespace korvane
