#include "stored/stored_messages.h"

#include <utility>

namespace korvane {

int32_t StoredMessageList::Add(TStoredMessages message) {
  std::lock_guard lock(mutex);
  // Ids rise along the list, so a deleted newest number is given out again. Past the largest
  // Id the count wraps to the most negative one instead of overflowing.
  message.Id =
      records_.empty() ? 1 : static_cast<int32_t>(static_cast<uint32_t>(records_.back().Id) + 1u);
  records_.push_back(std::move(message));
  return records_.back().Id;
}

std::size_t StoredMessageList::Size() const {
  std::lock_guard lock(mutex);
  return records_.size();
}

}  // namespace korvane
