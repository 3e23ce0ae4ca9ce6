/*
 * Keeps the stored messages in a vector sorted by Key, with counts per sender, address and
 * connection that the caps are checked against. Adding, removing and restoring a message each
 * change the vector and the counts under one lock, and queue the matching row change with the
 * writer, if there is one, before that lock is released. The tickets they return let a caller
 * learn when the change has reached the file. Withdraw and Restore undo a change by queueing the
 * opposite one.
 */
#include "stored/stored_messages.h"

#include <algorithm>
#include <utility>

#include "stored/stored_writer.h"

namespace korvane {

StoredMessageList::StoredMessageList() = default;

StoredMessageList::~StoredMessageList() = default;

// Expects loaded sorted by rising Key, since later lookups are binary searches. Only the sender
// counts are rebuilt, as rows read back carry no address or connection.
void StoredMessageList::Persist(std::unique_ptr<StoredWriter> writer, Records loaded) {
  std::lock_guard lock(mutex);
  records_ = std::move(loaded);
  perSender_.clear();
  nextKey_ = 1;
  for (const TStoredMessages& m : records_) {
    ++perSender_[m.Sender.str()];
    // New keys start above the largest one loaded: keys 3 and 8 give 9, and an empty file gives 1.
    nextKey_ = std::max(nextKey_, m.Key + 1);
  }
  writer_ = std::move(writer);
  writer_->Start();
}

namespace {

template <typename Map, typename Key>
int32_t CountOf(const Map& map, const Key& key) {
  auto it = map.find(key);
  return it == map.end() ? 0 : it->second;
}

// An entry goes when its count falls to 0, so the map holds only keys that have messages. Lowering
// a missing key does nothing.
template <typename Map, typename Key>
void Adjust(Map& map, const Key& key, int32_t delta) {
  auto it = map.find(key);
  if (it == map.end()) {
    if (delta > 0) map.emplace(Key(key), delta);
  } else if ((it->second += delta) <= 0) {
    map.erase(it);
  }
}

}  // namespace

void StoredMessageList::CountLocked(const TStoredMessages& m, int32_t delta) {
  Adjust(perSender_, m.Sender.str(), delta);
  if (!m.From.empty()) Adjust(perAddress_, m.From.str(), delta);
  if (m.Origin != 0) Adjust(perOrigin_, m.Origin, delta);
}

void StoredMessageList::ConnectionEnded(const void* connection) {
  std::lock_guard lock(mutex);
  origins_.erase(connection);
}

StoredMessageList::Added StoredMessageList::Add(TStoredMessages message, StoredLimits limits,
                                                const void* connection) {
  std::lock_guard lock(mutex);
  Added added;
  // The caps compare with what is already stored: with a total of 100, the message that would be
  // the 101st is refused.
  if (limits.total > 0 && records_.size() >= static_cast<std::size_t>(limits.total)) {
    refusedForList_.fetch_add(1, std::memory_order_relaxed);
    added.result = AddResult::kListFull;
    return added;
  }
  if (connection != nullptr) {
    // Numbers start at 1, because an Origin of 0 stands for no connection and is not counted.
    auto [origin, fresh] = origins_.try_emplace(connection, 0);
    if (fresh) origin->second = nextOrigin_++;
    message.Origin = origin->second;
  }
  if (limits.perSender > 0 &&
      (CountOf(perSender_, message.Sender.view()) >= limits.perSender ||
       (message.Origin != 0 && CountOf(perOrigin_, message.Origin) >= limits.perSender))) {
    refusedForSender_.fetch_add(1, std::memory_order_relaxed);
    added.result = AddResult::kSenderFull;
    return added;
  }
  if (limits.perAddress > 0 && !message.From.empty() &&
      CountOf(perAddress_, message.From.view()) >= limits.perAddress) {
    refusedForList_.fetch_add(1, std::memory_order_relaxed);
    added.result = AddResult::kAddressFull;
    return added;
  }
  // Ids rise along the list, so a deleted newest number is given out again. Past the largest
  // Id the count wraps to the most negative one instead of overflowing.
  message.Id =
      records_.empty() ? 1 : static_cast<int32_t>(static_cast<uint32_t>(records_.back().Id) + 1u);
  message.Key = nextKey_++;
  CountLocked(message, 1);
  records_.push_back(std::move(message));
  added.id = records_.back().Id;
  added.key = records_.back().Key;
  if (writer_) added.ticket = writer_->Put(records_.back());
  return added;
}

uint64_t StoredMessageList::EraseLocked(std::size_t index) {
  const TStoredMessages& m = records_[index];
  // The counts and the writer need m before the erase below, which destroys that record and shifts
  // the later ones down by one index.
  CountLocked(m, -1);
  const uint64_t ticket = writer_ ? writer_->Erase(m.Key) : 0;
  records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(index));
  return ticket;
}

std::size_t StoredMessageList::FindKeyLocked(uint64_t key) const {
  auto it = std::lower_bound(records_.begin(), records_.end(), key,
                             [](const TStoredMessages& m, uint64_t k) { return m.Key < k; });
  // The largest size_t lies beyond every index, so callers only test index < records_.size().
  if (it == records_.end() || it->Key != key) return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(it - records_.begin());
}

uint64_t StoredMessageList::Withdraw(uint64_t key) {
  std::lock_guard lock(mutex);
  const std::size_t index = FindKeyLocked(key);
  return index < records_.size() ? EraseLocked(index) : 0;
}

uint64_t StoredMessageList::Restore(TStoredMessages message) {
  std::lock_guard lock(mutex);
  auto it = std::lower_bound(records_.begin(), records_.end(), message.Key,
                             [](const TStoredMessages& m, uint64_t k) { return m.Key < k; });
  if (it != records_.end() && it->Key == message.Key) return 0;
  CountLocked(message, 1);
  // The search gave the first larger key, so with keys 4 and 9 a restored 6 lands between them. No
  // cap is checked, and the Id stays as it was.
  it = records_.insert(it, std::move(message));
  return writer_ ? writer_->Put(*it) : 0;
}

uint64_t StoredMessageList::Rewrite(uint64_t key) {
  std::lock_guard lock(mutex);
  if (!writer_) return 0;
  const std::size_t index = FindKeyLocked(key);
  if (index >= records_.size()) return 0;
  // Replaces a removal still queued for this key, or writes the row anew after the removal was
  // committed.
  return writer_->Put(records_[index]);
}

std::size_t StoredMessageList::Size() const {
  std::lock_guard lock(mutex);
  return records_.size();
}

int32_t StoredMessageList::CountForSenderLocked(std::string_view sender) const {
  auto it = perSender_.find(sender);
  return it == perSender_.end() ? 0 : it->second;
}

}  // namespace korvane
