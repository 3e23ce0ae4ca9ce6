#include "common/thread_counts.h"

#include <array>
#include <memory>
#include <vector>

#include "common/mutex.h"

namespace korvane {

namespace {

struct Block {
  std::array<std::atomic<uint64_t>, count_slot::kCount> slots{};
};

struct Registry {
  Mutex mutex;  // leaf lock: taken at a thread's first count, its end, and a reader's sum
  std::vector<Block*> live GUARDED_BY(mutex);
  std::array<uint64_t, count_slot::kCount> retired GUARDED_BY(mutex){};
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: threads may end after main
  return *registry;
}

// Registers the block at the thread's first count and folds it into the retired sums at its end.
class Owner {
 public:
  Owner() {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    r.live.push_back(&block_);
  }
  ~Owner() {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    for (std::size_t i = 0; i < count_slot::kCount; ++i) {
      r.retired[i] += block_.slots[i].load(std::memory_order_relaxed);
    }
    std::erase(r.live, &block_);
  }
  Block& block() { return block_; }

 private:
  Block block_;
};

}  // namespace

void ThreadCounts::Add(std::size_t slot, uint64_t n) {
  thread_local Owner owner;
  std::atomic<uint64_t>& counter = owner.block().slots[slot];
  // Only this thread writes it: no read-modify-write needed.
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

void ThreadCounts::Sum(std::size_t first, std::span<uint64_t> out) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  for (std::size_t i = 0; i < out.size(); ++i) {
    uint64_t total = r.retired[first + i];
    for (const Block* block : r.live) total += block->slots[first + i].load(std::memory_order_relaxed);
    out[i] = total;
  }
}

uint64_t ThreadCounts::Sum(std::size_t slot) {
  uint64_t value = 0;
  Sum(slot, std::span<uint64_t>(&value, 1));
  return value;
}

}  // namespace korvane
