// Trimming the heap from many threads at once, as the event loops' sweeps do: the process lives on
// whichever allocator it runs with.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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

}  // namespace
}  // namespace korvane
