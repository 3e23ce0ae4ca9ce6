/*
 * Hands out small blocks from aligned slabs, with a separate mutex and list of slabs for each
 * block size. The byte count selects the size class both when a block is taken and when it is
 * freed, and the block's address leads to its slab's header. A slab is listed only while it has a
 * block to give: it leaves when it fills up and returns at the next free. Builds with the address
 * sanitizer use the heap instead.
 */
#include "common/slab_pool.h"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <utility>

namespace korvane {

namespace {

constexpr std::size_t kClasses = kSlabPoolMaxBytes / kSlabGranule;

// Written into the freed block itself, so the list of free blocks takes no extra memory.
struct FreeBlock {
  FreeBlock* next;
};

struct Slab {
  Slab* prev = nullptr;  // in its class's list of slabs with free blocks
  Slab* next = nullptr;
  FreeBlock* free = nullptr;  // blocks given back
  std::size_t used = 0;       // blocks taken
  std::size_t carved = 0;     // blocks ever handed out from the fresh end (pages touched lazily)
  std::size_t blockBytes = 0;
  std::size_t capacity = 0;
};
// Rounded up to whole granules so that the blocks behind the header stay aligned: 56 bytes with a
// granule of 16 would take 64.
constexpr std::size_t kHeaderBytes = (sizeof(Slab) + kSlabGranule - 1) / kSlabGranule * kSlabGranule;

struct SizeClass {
  std::mutex mutex;  // leaf lock
  Slab* partial = nullptr;  // slabs with a free block
  Slab* spare = nullptr;    // one empty slab kept, so one user coming and going maps nothing
};

SizeClass gClasses[kClasses];

Slab* MapSlab(std::size_t blockBytes) {
  // Twice the size, then the unaligned ends are given back.
  void* raw = ::mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  // The mask needs kSlabBytes to be a power of two. With 64 KiB slabs and a mapping at 0x13000,
  // the slab starts at 0x20000; 0xD000 bytes before it and 0x3000 after it are given back.
  const uintptr_t aligned = (start + kSlabBytes - 1) & ~(kSlabBytes - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  const uintptr_t end = start + 2 * kSlabBytes;
  if (end > aligned + kSlabBytes) {
    ::munmap(reinterpret_cast<void*>(aligned + kSlabBytes), end - aligned - kSlabBytes);
  }
  auto* slab = new (reinterpret_cast<void*>(aligned)) Slab;
  slab->blockBytes = blockBytes;
  slab->capacity = (kSlabBytes - kHeaderBytes) / blockBytes;
  return slab;
}

void Unlink(SizeClass& c, Slab* slab) {
  if (slab->prev != nullptr) slab->prev->next = slab->next;
  if (slab->next != nullptr) slab->next->prev = slab->prev;
  if (c.partial == slab) c.partial = slab->next;
  slab->prev = slab->next = nullptr;
}

void Push(SizeClass& c, Slab* slab) {
  slab->prev = nullptr;
  slab->next = c.partial;
  if (c.partial != nullptr) c.partial->prev = slab;
  c.partial = slab;
}

bool Full(const Slab* slab) { return slab->free == nullptr && slab->carved == slab->capacity; }

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
#define KORVANE_SLABS_FROM_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANE_SLABS_FROM_HEAP 1
#endif
#endif

void* SlabAllocate(std::size_t bytes) {
#ifdef KORVANE_SLABS_FROM_HEAP
  // The address sanitizer must see every block to catch a use after free.
  return ::operator new(bytes);
#endif
  if (bytes == 0) bytes = 1;
  // With a granule of 16, sizes 1 to 16 give index 0 and 17 gives 1. The caller must keep bytes
  // within kSlabPoolMaxBytes, or the index runs past gClasses.
  const std::size_t index = (bytes + kSlabGranule - 1) / kSlabGranule - 1;
  SizeClass& c = gClasses[index];
  std::lock_guard lock(c.mutex);
  Slab* slab = c.partial;
  if (slab == nullptr) {
    // A spare keeps its free list and carved count, so it can be used as it is. If MapSlab throws,
    // the class is unchanged.
    slab = c.spare != nullptr ? std::exchange(c.spare, nullptr) : MapSlab((index + 1) * kSlabGranule);
    Push(c, slab);
  }
  void* block;
  if (slab->free != nullptr) {
    block = slab->free;
    slab->free = slab->free->next;
  } else {
    block = reinterpret_cast<char*>(slab) + kHeaderBytes + slab->carved * slab->blockBytes;
    ++slab->carved;
  }
  ++slab->used;
  if (Full(slab)) Unlink(c, slab);
  return block;
}

void SlabFree(void* block, std::size_t bytes) noexcept {
#ifdef KORVANE_SLABS_FROM_HEAP
  ::operator delete(block);
  return;
#endif
  if (block == nullptr) return;
  if (bytes == 0) bytes = 1;
  SizeClass& c = gClasses[(bytes + kSlabGranule - 1) / kSlabGranule - 1];
  // Slabs start at multiples of kSlabBytes, so clearing the low bits of a block's address gives
  // the header.
  auto* slab = reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(block) & ~(kSlabBytes - 1));
  std::lock_guard lock(c.mutex);
  // Has to be tested before the block is put back, since afterwards the slab no longer looks full
  // and would stay out of the list.
  if (Full(slab)) Push(c, slab);
  auto* freed = static_cast<FreeBlock*>(block);
  freed->next = slab->free;
  slab->free = freed;
  if (--slab->used > 0) return;
  // An empty slab leaves the list even when it is kept, so it is never both partial and spare.
  Unlink(c, slab);
  if (c.spare == nullptr) {
    c.spare = slab;
    return;
  }
  ::munmap(slab, kSlabBytes);
}

}  // namespace korvane
