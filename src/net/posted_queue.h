// Work that other threads hand to an event loop: posted under a leaf lock, taken by the loop in
// one swap. A pass with nothing posted takes no lock.
#pragma once

#include <atomic>
#include <iterator>
#include <vector>

#include "common/mutex.h"

namespace korvane {

template <typename T>
class PostedQueue {
 public:
  // From any thread. True when the queue was empty: the loop is to be woken (otherwise a wake-up
  // is already on its way).
  bool Post(T item) {
    std::lock_guard lock(mutex_);
    const bool first = items_.empty();
    items_.push_back(std::move(item));
    has_.store(true, std::memory_order_release);
    return first;
  }
  // The same for many; the items are moved out.
  template <typename It>
  bool PostAll(It begin, It end) {
    std::lock_guard lock(mutex_);
    const bool first = items_.empty();
    items_.insert(items_.end(), std::make_move_iterator(begin), std::make_move_iterator(end));
    has_.store(true, std::memory_order_release);
    return first;
  }
  // The loop's: everything posted so far, swapped into `into` (which should be empty; its
  // capacity is kept for the next posts).
  void TakeInto(std::vector<T>& into) {
    if (!has_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex_);
    into.swap(items_);
    has_.store(false, std::memory_order_relaxed);
  }

 private:
  // Leaf lock (docs/architecture.md): nothing else is taken while holding it.
  Mutex mutex_;
  std::vector<T> items_ GUARDED_BY(mutex_);
  std::atomic<bool> has_{false};
};

}  // namespace korvane
