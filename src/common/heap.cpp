#include "common/heap.h"

// A header of the C library first: it is what defines __GLIBC__ (the one above includes none).
#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVANE_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KORVANE_SANITIZER_HEAP 1
#endif
#endif

namespace korvane {

#if defined(__GLIBC__) && !defined(KORVANE_SANITIZER_HEAP)

void FixHeapThresholds() {
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
}

void TrimHeap() { ::malloc_trim(0); }

#else

void FixHeapThresholds() {}
void TrimHeap() {}

#endif

}  // namespace korvane
