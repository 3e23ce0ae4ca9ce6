// The C library's heap: trims from many threads at once, as the event loops' sweeps make them,
// leave the process alive whichever allocator it runs with, and the thresholds fixed at start
// hold in a plain build.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/heap.h"

namespace korvane {
namespace {

// In a child: threads that trim at the same moment and then exit. True when the child ended
// normally. A fresh process each time: what could go wrong happens at a process's first trim.
bool TrimAtOnceThenExit(int threads) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    std::atomic<int> ready{0};
    std::vector<std::thread> trimmers;
    for (int i = 0; i < threads; ++i) {
      trimmers.emplace_back([&ready, threads] {
        ready.fetch_add(1);
        while (ready.load() < threads) {
        }
        TrimHeap();
      });
    }
    for (std::thread& t : trimmers) t.join();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(HeapTrim, ManyThreadsTrimmingAtOnceThenExitingLeaveTheProcessAlive) {
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(TrimAtOnceThenExit(8)) << "round " << round;
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kHeapIsTheSanitizers = true;
#else
constexpr bool kHeapIsTheSanitizers = false;
#endif

void* volatile gKept = nullptr;  // so that no allocation below is optimised away

// Blocks of glibc's heap that came from the system (mmap) rather than from its arenas.
std::size_t MappedBlocks() { return mallinfo2().hblks; }

TEST(HeapTrim, FixedThresholdsKeepBlocksAboveThemOutOfTheArenas) {
  if (kHeapIsTheSanitizers) GTEST_SKIP() << "the heap is the sanitizer's";
  FixHeapThresholds();
  // By default freeing a block mapped from the system raises the threshold past its size, and
  // a block under that then comes from an arena, where its pages stay once it is freed.
  gKept = std::malloc(4u << 20);
  std::free(gKept);
  const std::size_t before = MappedBlocks();
  gKept = std::malloc(256u << 10);
  EXPECT_EQ(MappedBlocks(), before + 1);
  std::free(gKept);
}

}  // namespace
}  // namespace korvane
