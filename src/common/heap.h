// The C library's heap: its thresholds fixed at start, its free pages given back now and then.
// Under a sanitizer the heap is the sanitizer's own, and these calls would reach a C library heap
// that was never set up, whose first set-up is not safe from two threads at once (a trim from two
// loops at the same moment brought a thread's exit down): there they do nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <new>

#include "common/tuning.h"

namespace korvane {

// The C library's heap keeps the last few blocks of each small size a thread frees for that
// thread's next allocations, still in use as far as the rest of the heap is concerned: after a
// login storm each of them left among the storm's freed buffers keeps a page or two resident past
// the trim. What the loops allocate for a burst and free in bulk is made at least
// kUncachedHeapBytes (common/tuning.h) instead, so that freeing it merges it with its free
// neighbours.

// For burst data held in containers (std::allocate_shared, vectors, deques).
template <typename T>
struct UncachedAllocator {
  using value_type = T;
  UncachedAllocator() = default;
  template <typename U>
  UncachedAllocator(const UncachedAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(std::max(n * sizeof(T), kUncachedHeapBytes)));
  }
  void deallocate(T* block, std::size_t) noexcept { ::operator delete(block); }
  template <typename U>
  friend bool operator==(const UncachedAllocator&, const UncachedAllocator<U>&) noexcept {
    return true;
  }
};

// For burst data in a string or vector about to hold `n` elements: a capacity under the heap's
// cached sizes is raised to hold at least n, and never less than those sizes. Above them the
// container grows as it always does.
template <typename Container>
void ReserveUncached(Container& c, std::size_t n) {
  constexpr std::size_t kMin =
      (kUncachedHeapBytes + sizeof(typename Container::value_type) - 1) /
      sizeof(typename Container::value_type);
  if (c.capacity() < kMin) c.reserve(std::max(n, kMin));
}

// Blocks above 128 KiB come from the system and go back to it, and a freed big block no longer
// raises the thresholds (each loop's heap would then keep that much free memory at its end).
void FixHeapThresholds();
// Gives the heap's free pages back to the system.
void TrimHeap();

}  // namespace korvane
