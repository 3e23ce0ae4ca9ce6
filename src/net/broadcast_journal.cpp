/*
 * Keeps a loop's broadcast lines in one queue, each with a bit set of the slots it is for. Publish
 * appends a line and marks its slots as pending; TakePending hands over those marks with the tail
 * they cover, and Trim later drops lines from the front. One mutex covers each step, so a slot's
 * generation cannot change between its check and the append.
 */
#include "net/broadcast_journal.h"

#include "common/heap.h"

namespace korvane {

std::pair<JournalId, uint64_t> BroadcastJournal::Join(EventLoop* loop) {
  std::lock_guard lock(mutex_);
  uint32_t slot;
  if (!freeSlots_.empty()) {
    slot = freeSlots_.back();
    freeSlots_.pop_back();
  } else {
    slot = static_cast<uint32_t>(generations_.size());
    // Raised below before use: a new slot's first connection gets generation 1, its leaving makes
    // that 2, and the next one gets 3.
    generations_.push_back(0);
  }
  // A new generation under the lock that orders publishing: a line published from here on names
  // the new one, and the connection starts after every line published before.
  const uint32_t generation = ++generations_[slot];
  return {JournalId{loop, slot, generation}, tail_.load(std::memory_order_relaxed)};
}

uint32_t BroadcastJournal::GenerationOf(uint32_t slot) const {
  std::lock_guard lock(mutex_);
  return slot < generations_.size() ? generations_[slot] : 0;
}

void BroadcastJournal::Leave(uint32_t slot) {
  std::lock_guard lock(mutex_);
  ++generations_[slot];  // a line for the one that left names nobody now
  freeSlots_.push_back(slot);
}

bool BroadcastJournal::Publish(std::string_view line, const JournalRecipients& recipients,
                               std::size_t* named) {
  std::lock_guard lock(mutex_);
  Entry entry;
  const std::size_t words = (generations_.size() + 63) / 64;
  ReserveUncached(entry.members, words);
  entry.members.resize(words);
  std::size_t count = 0;
  for (const auto& [slot, generation] : recipients) {
    if (slot >= generations_.size() || generations_[slot] != generation) continue;
    uint64_t& word = entry.members[slot / 64];
    const uint64_t bit = uint64_t{1} << (slot % 64);
    // A recipient listed twice counts once.
    count += (word & bit) == 0 ? 1 : 0;
    word |= bit;
  }
  if (named != nullptr) *named = count;
  // Leaves before the append, so the tail does not move and no wake is asked for.
  if (count == 0) return false;
  ReserveUncached(entry.line, line.size());
  entry.line.assign(line);
  if (pending_.size() < entry.members.size()) pending_.resize(entry.members.size());
  for (std::size_t w = 0; w < entry.members.size(); ++w) pending_[w] |= entry.members[w];
  entries_.push_back(std::move(entry));
  tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  const bool first = !hasPending_.load(std::memory_order_relaxed);
  hasPending_.store(true, std::memory_order_release);
  return first;
}

uint64_t BroadcastJournal::TakePending(std::vector<uint64_t>& slots) {
  std::lock_guard lock(mutex_);
  slots.swap(pending_);
  // The swap put the caller's old bits here; uncleared, they would count as pending.
  pending_.clear();
  hasPending_.store(false, std::memory_order_release);
  return tail_.load(std::memory_order_relaxed);
}

void BroadcastJournal::Trim(uint64_t upTo) {
  std::lock_guard lock(mutex_);
  // With the tail at 10 and 4 lines kept, first is 6: upTo 8 drops two lines, upTo 6 none.
  const uint64_t first = tail_.load(std::memory_order_relaxed) - entries_.size();
  for (uint64_t at = first; at < upTo && !entries_.empty(); ++at) entries_.pop_front();
}

}  // namespace korvane
