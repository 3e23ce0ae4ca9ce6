#include "users/users_table.h"

#include <algorithm>

namespace korvane {

void NickText::Assign(std::string_view text) {
  TtblUsers* table = table_.load(std::memory_order_acquire);
  if (table == nullptr) {
    value_.Assign(text);
    return;
  }
  table->Rename(*owner_, text);
}

TtblUsers::~TtblUsers() {
  // Records may outlive the table (a lookup's result); their nick must not reach back into it.
  for (const UserRef& record : records_) {
    record->Nick.table_.store(nullptr, std::memory_order_release);
  }
}

bool TtblUsers::Before(const UserRef& record, uint64_t position) {
  return record->Nick.position_ < position;
}

void TtblUsers::Append(UserRef record) {
  std::lock_guard lock(mutex);
  NickText& nick = record->Nick;
  nick.owner_ = record.get();
  nick.position_ = nextPosition_++;
  nick.table_.store(this, std::memory_order_release);
  IndexLocked(record);
  records_.push_back(std::move(record));
}

bool TtblUsers::Remove(const TUsersHistory* record) {
  UserRef removed;  // released after the unlock
  {
    std::lock_guard lock(mutex);
    if (record == nullptr || record->Nick.table_.load(std::memory_order_relaxed) != this) {
      return false;
    }
    const uint64_t position = record->Nick.position_;
    auto it = std::lower_bound(records_.begin(), records_.end(), position, &TtblUsers::Before);
    if (it == records_.end() || it->get() != record) return false;
    UnindexLocked(*record);
    removed = std::move(*it);
    records_.erase(it);
    removed->Nick.table_.store(nullptr, std::memory_order_release);
  }
  return true;
}

std::size_t TtblUsers::Size() const {
  std::lock_guard lock(mutex);
  return records_.size();
}

void TtblUsers::Rename(TUsersHistory& record, std::string_view text) {
  std::lock_guard lock(mutex);
  NickText& nick = record.Nick;
  if (nick.table_.load(std::memory_order_relaxed) != this) {  // removed meanwhile
    nick.value_.Assign(text);
    return;
  }
  if (nick.view() == text.substr(0, NickText::kCapacity)) return;
  UnindexLocked(record);
  nick.value_.Assign(text);
  const uint64_t position = nick.position_;
  auto it = std::lower_bound(records_.begin(), records_.end(), position, &TtblUsers::Before);
  if (it != records_.end() && it->get() == &record) IndexLocked(*it);
}

void TtblUsers::IndexLocked(const UserRef& record) {
  if (record->Nick.empty()) return;  // the empty nick is looked up by walking the table
  Bucket& bucket = index_[record->Nick.str()];
  if (!bucket.first) {
    bucket.first = record;
    return;
  }
  const uint64_t position = record->Nick.position_;
  if (position < bucket.first->Nick.position_) {
    bucket.more.insert(bucket.more.begin(), std::move(bucket.first));
    bucket.first = record;
    return;
  }
  auto at = std::lower_bound(bucket.more.begin(), bucket.more.end(), position, &TtblUsers::Before);
  bucket.more.insert(at, record);
}

void TtblUsers::UnindexLocked(const TUsersHistory& record) {
  if (record.Nick.empty()) return;
  auto found = index_.find(record.Nick.view());
  if (found == index_.end()) return;
  Bucket& bucket = found->second;
  if (bucket.first.get() == &record) {
    if (bucket.more.empty()) {
      index_.erase(found);
      return;
    }
    bucket.first = std::move(bucket.more.front());
    bucket.more.erase(bucket.more.begin());
    return;
  }
  auto it = std::find_if(bucket.more.begin(), bucket.more.end(),
                         [&record](const UserRef& r) { return r.get() == &record; });
  if (it != bucket.more.end()) bucket.more.erase(it);
}

UserRef TtblUsers::FindLocked(std::string_view nick, bool online) const {
  // An offline entry is a record in state 4 whose connection is gone: a connection that has
  // not logged in yet, or is still leaving, is neither online nor an entry.
  const auto matches = [online](const TUsersHistory& r) {
    const bool isOnline = r.Status.load(std::memory_order_relaxed) != kStatusOffline;
    return online ? isOnline : !isOnline && !r.LiveConnection();
  };
  if (nick.empty()) {
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
      if ((*it)->Nick.empty() && matches(**it)) return *it;
    }
    return nullptr;
  }
  auto found = index_.find(nick);
  if (found == index_.end()) return nullptr;
  const Bucket& bucket = found->second;
  for (auto it = bucket.more.rbegin(); it != bucket.more.rend(); ++it) {
    if (matches(**it)) return *it;
  }
  return matches(*bucket.first) ? bucket.first : nullptr;
}

bool TtblUsers::IsNickFree(std::string_view nick) const { return !FindOnlineUser(nick); }

UserRef TtblUsers::FindShared(std::string_view nick, bool online) const {
  // Re-entry: a holder of the exclusive lock looks up under it.
  if (mutex.HeldByMe()) {
    mutex.AssertHeld();
    return FindLocked(nick, online);
  }
  SharedTableLock lock(mutex);
  return FindLocked(nick, online);
}

UserRef TtblUsers::FindNewestWithNick(std::string_view nick,
                                      bool (*accept)(const TUsersHistory&)) const {
  if (nick.empty()) return nullptr;
  // Re-entry: a holder of the exclusive lock looks up under it.
  if (mutex.HeldByMe()) {
    mutex.AssertHeld();
    return FindNewestLocked(nick, accept);
  }
  SharedTableLock lock(mutex);
  return FindNewestLocked(nick, accept);
}

UserRef TtblUsers::FindNewestLocked(std::string_view nick,
                                    bool (*accept)(const TUsersHistory&)) const {
  auto found = index_.find(nick);
  if (found == index_.end()) return nullptr;
  const Bucket& bucket = found->second;
  for (auto it = bucket.more.rbegin(); it != bucket.more.rend(); ++it) {
    if (accept(**it)) return *it;
  }
  return accept(*bucket.first) ? bucket.first : nullptr;
}

UserRef TtblUsers::FindOfflineEntry(std::string_view nick) const { return FindShared(nick, false); }

UserRef TtblUsers::FindOnlineUser(std::string_view nick) const { return FindShared(nick, true); }

}  // namespace korvane
