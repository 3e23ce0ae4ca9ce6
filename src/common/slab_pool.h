// Blocks for what lives as long as a connection or a record (the connection, the record and its
// texts, the nick index's nodes). From the general heap these end up scattered among the buffers
// a login storm frees again, and every page holding one of them stays resident once the crowd is
// idle; here they are packed in 64 KiB slabs of one size each, with no header per block.
#pragma once

#include <cstddef>
#include <new>

#include "common/tuning.h"

namespace korvane {

// Blocks up to kSlabPoolMaxBytes (common/tuning.h) come from the slabs; bigger ones from the heap.

// Thread-safe. A block must be freed with the size it was taken with; it is aligned to 16. A slab
// whose blocks are all free again goes back to the system (one per size is kept for the next).
void* SlabAllocate(std::size_t bytes);
void SlabFree(void* block, std::size_t bytes) noexcept;

// For std::allocate_shared and the node-based containers.
template <typename T>
struct SlabAllocator {
  using value_type = T;
  SlabAllocator() = default;
  template <typename U>
  SlabAllocator(const SlabAllocator<U>&) noexcept {}  // NOLINT: rebinding is implicit

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= 16, "slab blocks are aligned to 16");
    if (n > kSlabPoolMaxBytes / sizeof(T)) return static_cast<T*>(::operator new(n * sizeof(T)));
    return static_cast<T*>(SlabAllocate(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t n) noexcept {
    if (n > kSlabPoolMaxBytes / sizeof(T)) {
      ::operator delete(block);
    } else {
      SlabFree(block, n * sizeof(T));
    }
  }
  template <typename U>
  friend bool operator==(const SlabAllocator&, const SlabAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace korvane
