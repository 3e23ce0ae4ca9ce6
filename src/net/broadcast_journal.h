// A loop's journal of broadcast lines: a line for many of the loop's connections is kept once,
// with the set of connections it is for, instead of being copied into each of their queues by
// the thread that broadcasts. That thread then writes nothing of the recipients' own (their
// queues, their locks), which on a busy server were cold in its cache; each connection takes
// its lines from the journal before any other write to it, so its order is the order written,
// and the owning loop sends them when it is about to block or after kDeferMaxAge.
//
// A connection is named by its slot in the loop and the slot's generation: a slot is reused, and
// a line meant for the connection that had it never reaches the next one.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/heap.h"
#include "common/mutex.h"

namespace korvane {

class EventLoop;

// A broadcast's recipients in one loop: (slot, generation) of each, from their JournalId.
using JournalRecipients = std::vector<std::pair<uint32_t, uint32_t>>;

// Where a connection is in its loop's journal; loop null when it is in no loop.
struct JournalId {
  EventLoop* loop = nullptr;
  uint32_t slot = 0;
  uint32_t generation = 0;
};

// Thread safety: Publish, Tail and CatchUp from any thread; Join, Leave, TakePending and Trim
// from the owning loop.
class BroadcastJournal {
 public:
  // A new connection's slot and generation, and the position it starts reading from.
  std::pair<JournalId, uint64_t> Join(EventLoop* loop);
  void Leave(uint32_t slot);
  uint32_t GenerationOf(uint32_t slot) const;

  // Appends line for the given recipients ((slot, generation) pairs); those that left, or whose
  // slot has been given to another connection since, are left out. True when the journal had
  // nothing waiting before (the loop may have to be woken). `named`: how many it is for.
  bool Publish(std::string_view line, const JournalRecipients& recipients,
               std::size_t* named = nullptr);

  // The position after the last line published.
  uint64_t Tail() const { return tail_.load(std::memory_order_acquire); }
  bool HasPending() const { return hasPending_.load(std::memory_order_acquire); }

  // Calls fn(line) for every line after `seen` that is for `slot`, in order; returns the new
  // position. The caller holds the connection's output lock.
  template <typename Fn>
  uint64_t CatchUp(uint32_t slot, uint64_t seen, Fn&& fn) {
    std::lock_guard lock(mutex_);
    const uint64_t first = tail_.load(std::memory_order_relaxed) - entries_.size();
    std::size_t i = seen > first ? static_cast<std::size_t>(seen - first) : 0;
    for (; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      if (Has(e.members, slot)) fn(std::string_view(e.line));
    }
    return tail_.load(std::memory_order_relaxed);
  }

  // The slots with lines waiting, as a bit set; returns the position up to which they are
  // covered (lines published later wait for the next call).
  uint64_t TakePending(std::vector<uint64_t>& slots);
  // Drops the lines up to `upTo` once every connection they are for has taken them.
  void Trim(uint64_t upTo);

 private:
  // Lines come and go in bursts (a login storm announces every login to every loop): their blocks
  // are kept out of the heap's small cached sizes.
  struct Entry {
    std::string line;
    std::vector<uint64_t> members;  // a bit per slot
  };
  static bool Has(const std::vector<uint64_t>& bits, uint32_t slot) {
    const std::size_t word = slot / 64;
    return word < bits.size() && ((bits[word] >> (slot % 64)) & 1u) != 0;
  }

  // Leaf lock (docs/architecture.md): taken under a connection's output lock, nothing under it.
  mutable Mutex mutex_;
  // The last entries_.size() before tail_.
  std::deque<Entry, UncachedAllocator<Entry>> entries_ GUARDED_BY(mutex_);
  std::vector<uint32_t> generations_ GUARDED_BY(mutex_);  // per slot
  std::vector<uint32_t> freeSlots_ GUARDED_BY(mutex_);
  std::vector<uint64_t> pending_ GUARDED_BY(mutex_);  // slots named since TakePending
  std::atomic<uint64_t> tail_{0};                   // written under mutex_
  std::atomic<bool> hasPending_{false};             // written under mutex_
};

}  // namespace korvane
