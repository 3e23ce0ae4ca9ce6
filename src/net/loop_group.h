// The server's event loops and the threads that run them. While the server is quiet one thread
// runs every loop through loop 0's epoll, which then holds the others' epolls, so a burst of
// lines that lands on several loops costs one wake-up instead of one per loop, and a round trip
// between two clients of different loops stays on one thread. When that thread gets busy, or a
// fan-out is posted to many connections of the other loops, each loop is handed to a thread of
// its own again, until the group as a whole has been quiet for a while.
//
// A loop is run by one thread at a time; it changes hands under the group's mutex, between
// passes, so what is "loop only" stays so.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "net/event_loop.h"
#include "net/tuning.h"

namespace korvane {

struct LoopGroupTuning {
  bool gather = true;  // false: every loop always on a thread of its own
  // Gathered: the loops spread out when they were busy this share of a window this long.
  std::chrono::milliseconds spreadWindow = kSpreadWindow;
  double spreadBusy = kSpreadBusy;
  // Spread: gathered again when all of them together were busy less than this share of one
  // thread over a window this long.
  std::chrono::milliseconds gatherWindow = kGatherWindow;
  double gatherBusy = kGatherBusy;
};

class LoopGroup {
 public:
  LoopGroup(ConnectionHandlers& handlers, int loopCount, NetLimiter* limiter,
            LoopGroupTuning tuning = {});
  ~LoopGroup();
  LoopGroup(const LoopGroup&) = delete;
  LoopGroup& operator=(const LoopGroup&) = delete;

  void Start();
  // Ends every loop; connections still held are closed without their handlers.
  void Join();
  std::size_t size() const { return loops_.size(); }
  EventLoop& loop(std::size_t i) { return *loops_[i]; }
  const EventLoop& loop(std::size_t i) const { return *loops_[i]; }
  // How many loops the first thread runs now (1 when spread).
  std::size_t GatheredCount() const { return gathered_.load(std::memory_order_acquire); }
  // How often the loops were spread out and gathered again.
  uint64_t Spreads() const { return spreads_.load(std::memory_order_relaxed); }
  uint64_t Gathers() const { return gathers_.load(std::memory_order_relaxed); }

 private:
  enum class Runner : uint8_t { kFirst, kOwn };
  void RunFirst();
  void RunOwn(std::size_t k);
  // The first thread's wait on every loop it runs, and their passes.
  bool GatheredIteration();
  // Each gathered loop's plan before the one wait: how long it may be.
  int PlanGathered(bool& anySendFirst);
  void TakeHandedBack();
  void Spread();
  void RequestGather();
  void Decide(std::chrono::steady_clock::time_point now);
  uint64_t TotalBusyNs() const;
  void Add(std::size_t k);

  const LoopGroupTuning tuning_;
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> threads_;

  // A leaf: only the loops' wake-ups (an eventfd write) are made under it.
  Mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<Runner> runner_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;

  std::atomic<bool> gatherRequested_{false};  // loops on threads of their own hand themselves back
  std::atomic<bool> handedBack_{false};       // one did: the first thread takes it
  std::atomic<std::size_t> gathered_{1};
  std::atomic<uint64_t> spreads_{0};
  std::atomic<uint64_t> gathers_{0};

  // The first thread's own.
  std::vector<bool> mine_;  // the loops it runs (loop 0 always)
  bool gathering_ = false;  // gathered, or asked to be
  std::chrono::steady_clock::time_point windowStart_{};
  uint64_t windowBusy_ = 0;
  std::vector<int> waits_;  // reused by each gathered iteration
  std::vector<char> sendFirst_;
  std::vector<char> ready_;
  std::vector<epoll_event> passEvents_;    // reused: the events of one loop's pass
};

}  // namespace korvane
