/*
 * Keeps the records in three forms that must agree: records_ by position, index_ by nick, and the
 * segmented user list. Append, Remove, PruneOffline and Rename bring the first two up to date at
 * once but only mark list segments dirty. UserListLocked rebuilds those when the list is next
 * asked for and puts a new list in place of the old one, which its holders keep unchanged.
 * Positions are never reused, so binary searches and segment keys still hold after removals.
 */
#include "users/users_table.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "common/heap.h"
#include "users/user_lines.h"

namespace korvane {

// A record in no table stores its text directly; one in a table goes through Rename, so its index
// entry moves with the nick. The pointer may be cleared between this load and Rename's lock, so
// Rename tests it again.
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

namespace {

// The lines of a member's bytes (one or two): a few memchr calls, not a walk byte by byte.
std::size_t LinesIn(std::string_view bytes) {
  std::size_t lines = 0;
  for (const char* at = bytes.data(); at != nullptr;) {
    // After a final newline this is 0, memchr returns null and the loop ends; "a\r\nb\r\n" gives
    // 2.
    const std::size_t left = static_cast<std::size_t>(bytes.data() + bytes.size() - at);
    at = static_cast<const char*>(std::memchr(at, '\n', left));
    if (at != nullptr) {
      ++lines;
      ++at;
    }
  }
  return lines;
}

bool NeverConnected(const TUsersHistory& record) { return record.Peer.NeverSet(); }

}  // namespace

void TtblUsers::Append(UserRef record) {
  std::lock_guard lock(mutex);
  NickText& nick = record->Nick;
  nick.owner_ = record.get();
  nick.position_ = nextPosition_++;
  nick.offlineEntry_ = NeverConnected(*record);
  if (nick.offlineEntry_) {
    std::string lines;
    AppendListLines(lines, *record);
    nick.listBytes_ = static_cast<uint16_t>(lines.size());
    ++offlineEntries_;
    offlineBytes_ += nick.listBytes_;
  }
  // Pairs with the acquire in NickText::Assign, which reads this pointer without the lock and then
  // uses owner_, so owner_ must be set first.
  nick.table_.store(this, std::memory_order_release);
  record->listDirty_ = true;
  MarkListDirty(nick.position_);
  IndexLocked(record);
  records_.push_back(std::move(record));
}

std::size_t TtblUsers::PruneOffline(std::size_t maxEntries, std::size_t maxBytes,
                                    std::size_t otherBytes, std::vector<UserRef>* removedOut) {
  std::lock_guard lock(mutex);
  // False once no offline entry is left, even if otherBytes alone passes maxBytes, so the counts
  // cannot go below zero. With at most 2 entries and 250 bytes, otherBytes 100 and three entries
  // of 100 bytes, the first goes for the count, the second for the size (200 + 100), and the third
  // stays (100 + 100).
  const auto over = [&](std::size_t entries, std::size_t bytes) {
    return entries > 0 && (entries > maxEntries || bytes + otherBytes > maxBytes);
  };
  if (!over(offlineEntries_, offlineBytes_)) return 0;
  // The oldest first: the table is in order of creation.
  std::size_t entries = offlineEntries_;
  std::size_t bytes = offlineBytes_;
  std::size_t keepFrom = 0;  // records_ before this index are looked at
  std::vector<UserRef> removed;
  for (; keepFrom < records_.size() && over(entries, bytes); ++keepFrom) {
    const UserRef& record = records_[keepFrom];
    if (!record->Nick.offlineEntry_) continue;
    --entries;
    bytes -= record->Nick.listBytes_;
    removed.push_back(record);
  }
  for (const UserRef& record : removed) {
    // Unindexed while table_ is still set: once it is null, the nick can change without the lock
    // and the index entry could no longer be found. The null also marks the record for the
    // remove_if below, which keeps the others in order.
    UnindexLocked(*record);
    MarkListDirty(record->Nick.position_);
    record->Nick.table_.store(nullptr, std::memory_order_release);
  }
  const auto end = records_.begin() + static_cast<std::ptrdiff_t>(keepFrom);
  records_.erase(std::remove_if(records_.begin(), end,
                                [](const UserRef& r) { return r->Nick.table_.load() == nullptr; }),
                 end);
  offlineEntries_ = entries;
  offlineBytes_ = bytes;
  const std::size_t count = removed.size();
  if (removedOut != nullptr) {
    removedOut->insert(removedOut->end(), std::make_move_iterator(removed.begin()),
                       std::make_move_iterator(removed.end()));
  }
  return count;
}

std::size_t TtblUsers::UserListBytes() {
  std::lock_guard lock(mutex);
  return UserListLocked()->bytes;
}

bool TtblUsers::Remove(const TUsersHistory* record) {
  UserRef removed;  // released after the unlock
  {
    std::lock_guard lock(mutex);
    // Positions are numbered per table, so a record of another table must be refused before its
    // position is searched for here.
    if (record == nullptr || record->Nick.table_.load(std::memory_order_relaxed) != this) {
      return false;
    }
    const uint64_t position = record->Nick.position_;
    auto it = std::lower_bound(records_.begin(), records_.end(), position, &TtblUsers::Before);
    if (it == records_.end() || it->get() != record) return false;
    UnindexLocked(*record);
    MarkListDirty(position);
    if (record->Nick.offlineEntry_) {
      --offlineEntries_;
      offlineBytes_ -= record->Nick.listBytes_;
    }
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
  // Compared as it would be stored: a 25-byte text whose first 20 bytes are the present nick
  // changes nothing and leaves the index and the list alone.
  if (nick.view() == text.substr(0, NickText::kCapacity)) return;
  // Must come before the text changes, because the index entry is found through the current nick.
  UnindexLocked(record);
  nick.value_.Assign(text);
  const uint64_t position = nick.position_;
  auto it = std::lower_bound(records_.begin(), records_.end(), position, &TtblUsers::Before);
  if (it != records_.end() && it->get() == &record) IndexLocked(*it);
  record.listDirty_ = true;
  MarkListDirty(position);
}

// Keeps the nick's oldest record in `first` and the rest in `more` by rising position. A newly
// appended record goes last, but a rename can bring in an older one: with 5 in `first` and 9 in
// `more`, adding 3 makes it `first` and leaves 5, 9 in `more`; adding 7 then puts it between those
// two.
void TtblUsers::IndexLocked(const UserRef& record) {
  if (record->Nick.empty()) return;  // the empty nick is looked up by walking the table
  Bucket& bucket = index_.try_emplace(NickKey(record->Nick.view())).first->second;
  if (!bucket.first) {
    bucket.first = record;
    return;
  }
  if (!bucket.more) bucket.more = std::make_unique<std::vector<UserRef>>();
  std::vector<UserRef>& more = *bucket.more;
  const uint64_t position = record->Nick.position_;
  if (position < bucket.first->Nick.position_) {
    more.insert(more.begin(), std::move(bucket.first));
    bucket.first = record;
    return;
  }
  more.insert(std::lower_bound(more.begin(), more.end(), position, &TtblUsers::Before), record);
}

const std::vector<UserRef>& TtblUsers::More(const Bucket& bucket) {
  static const std::vector<UserRef> kNone;
  return bucket.more ? *bucket.more : kNone;
}

// Looks under the record's current nick and matches by address, since several records may share a
// nick. When `first` goes, the oldest of `more` takes its place; when nothing is left the bucket
// is erased, so IndexLocked meets a null `first` only in a bucket it has just made.
void TtblUsers::UnindexLocked(const TUsersHistory& record) {
  if (record.Nick.empty()) return;
  auto found = index_.find(record.Nick.view());
  if (found == index_.end()) return;
  Bucket& bucket = found->second;
  if (bucket.first.get() == &record) {
    if (More(bucket).empty()) {
      index_.erase(found);
      return;
    }
    bucket.first = std::move(bucket.more->front());
    bucket.more->erase(bucket.more->begin());
    if (bucket.more->empty()) bucket.more.reset();
    return;
  }
  if (!bucket.more) return;
  std::vector<UserRef>& more = *bucket.more;
  auto it = std::find_if(more.begin(), more.end(),
                         [&record](const UserRef& r) { return r.get() == &record; });
  if (it != more.end()) more.erase(it);
  if (more.empty()) bucket.more.reset();
}

// The result points into records_ or a bucket, where a later insert or erase may move or destroy
// it, so FindShared copies the reference before it lets the lock go.
const UserRef* TtblUsers::FindLocked(std::string_view nick, bool online) const {
  // An offline entry is a record in state 4 whose connection is gone: a connection that has
  // not logged in yet, or is still leaving, is neither online nor an entry.
  const auto matches = [online](const TUsersHistory& r) {
    const bool isOnline = r.Status.load(std::memory_order_relaxed) != kStatusOffline;
    return online ? isOnline : !isOnline && !r.LiveConnection();
  };
  if (nick.empty()) {
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
      if ((*it)->Nick.empty() && matches(**it)) return &*it;
    }
    return nullptr;
  }
  const auto found = index_.find(nick);
  if (found == index_.end()) return nullptr;
  const Bucket& bucket = found->second;
  const std::vector<UserRef>& more = More(bucket);
  // Every record in `more` is newer than `first`: with 5 in `first` and 7, 9 in `more`, the order
  // tried is 9, 7, 5.
  for (auto it = more.rbegin(); it != more.rend(); ++it) {
    if (matches(**it)) return &*it;
  }
  return matches(*bucket.first) ? &bucket.first : nullptr;
}

bool TtblUsers::IsNickFree(std::string_view nick) const { return !FindOnlineUser(nick); }

UserRef TtblUsers::FindShared(std::string_view nick, bool online) const {
  // Re-entry: a holder of the exclusive lock looks up under it.
  if (mutex.HeldByMe()) {
    mutex.AssertHeld();
    const UserRef* found = FindLocked(nick, online);
    return found != nullptr ? *found : nullptr;
  }
  SharedTableLock lock(mutex);
  const UserRef* found = FindLocked(nick, online);
  return found != nullptr ? *found : nullptr;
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
  const std::vector<UserRef>& more = More(bucket);
  for (auto it = more.rbegin(); it != more.rend(); ++it) {
    if (accept(**it)) return *it;
  }
  return accept(*bucket.first) ? bucket.first : nullptr;
}

UserRef TtblUsers::FindOfflineEntry(std::string_view nick) const { return FindShared(nick, false); }

UserRef TtblUsers::FindOnlineUser(std::string_view nick) const { return FindShared(nick, true); }

void TtblUsers::MarkListDirty(uint64_t position) {
  if (listAllDirty_) return;
  // With a shift of 10, positions 1 to 1023 give key 0 and position 1024 gives key 1.
  const uint64_t key = position >> listShift_;
  // Catches a run of changes in one segment, such as one login's fields. Other duplicates may get
  // in and are dropped later.
  if (!dirtyKeys_.empty() && dirtyKeys_.back() == key) return;
  // Many changes and no login to read the list: past a bound the next one rebuilds it all, still
  // copying the lines of the records that did not change.
  constexpr std::size_t kDirtyKeysBound = 1024;
  // Duplicates are dropped first. If 512 or more distinct keys remain, the keys are given up and
  // the whole list is marked; with 511 or fewer there is room for at least 513 more before the
  // next sort.
  if (dirtyKeys_.size() >= kDirtyKeysBound) {
    std::sort(dirtyKeys_.begin(), dirtyKeys_.end());
    dirtyKeys_.erase(std::unique(dirtyKeys_.begin(), dirtyKeys_.end()), dirtyKeys_.end());
    if (dirtyKeys_.size() >= kDirtyKeysBound / 2) {
      listAllDirty_ = true;
      dirtyKeys_.clear();
      return;
    }
  }
  dirtyKeys_.push_back(key);
}

void TtblUsers::SetListSegmentShift(unsigned shift) {
  std::lock_guard lock(mutex);
  listShift_ = shift;
  // Old segments and pending keys were numbered with the previous shift and would name other
  // positions now. With no list to copy from, the next build writes every line afresh.
  list_.reset();
  dirtyKeys_.clear();
  listAllDirty_ = true;
}

void TtblUsers::Changed(TUsersHistory& record) {
  if (record.Nick.table_.load(std::memory_order_relaxed) != this) return;
  // Both marks are needed: the record's stops BuildSegment copying its old line, and the segment's
  // gets the segment rebuilt at all.
  record.listDirty_ = true;
  MarkListDirty(record.Nick.position_);
}

std::shared_ptr<const UserListSegment> TtblUsers::BuildSegment(uint64_t key,
                                                                const UserListSegment* old) {
  // The range is half open: with a shift of 10, key 2 covers positions 2048 to 3071.
  const uint64_t low = key << listShift_;
  const uint64_t high = (key + 1) << listShift_;
  const auto begin = std::lower_bound(records_.begin(), records_.end(), low, &TtblUsers::Before);
  const auto end = std::lower_bound(begin, records_.end(), high, &TtblUsers::Before);
  if (begin == end) return nullptr;
  // A login changes the list's last segment and is sent what was there a moment before: in a
  // storm, thousands of versions come and go.
  auto segment = std::allocate_shared<UserListSegment>(UncachedAllocator<UserListSegment>());
  segment->key = key;
  ReserveUncached(segment->members, static_cast<std::size_t>(end - begin));
  ReserveUncached(segment->bytes, old != nullptr ? old->bytes.size() + 256
                                                 : static_cast<std::size_t>(end - begin) * 192);
  std::size_t o = 0;  // the old segment's members, in the same (descending) order
  for (auto it = end; it != begin;) {
    TUsersHistory& record = **--it;
    const uint64_t position = record.Nick.position_;
    bool copied = false;
    // Both sides run in descending position, so `o` only moves forward, past members whose records
    // have been removed or rewritten, and one pass matches them all.
    if (old != nullptr && !record.listDirty_) {
      while (o < old->members.size() && old->members[o].position > position) ++o;
      if (o < old->members.size() && old->members[o].position == position) {
        // A member starts where the one before it ends: with ends 150 and 400, the second is bytes
        // 150 to 399.
        const std::size_t from = o == 0 ? 0 : old->members[o - 1].end;
        segment->bytes.append(old->bytes, from, old->members[o].end - from);
        copied = true;
      }
    }
    // Also covers an unchanged record with no old line to copy, as after SetListSegmentShift.
    if (!copied) AppendListLines(segment->bytes, record);
    record.listDirty_ = false;
    const std::size_t from = segment->members.empty() ? 0 : segment->members.back().end;
    segment->lines += LinesIn(std::string_view(segment->bytes).substr(from));
    segment->members.push_back({position, segment->bytes.size()});
  }
  return segment;
}

std::shared_ptr<const UserList> TtblUsers::UserListLocked() {
  if (list_ && !listAllDirty_ && dirtyKeys_.empty()) return list_;
  std::vector<uint64_t> keys;
  if (listAllDirty_ || !list_) {
    for (const UserRef& record : records_) {
      const uint64_t key = record->Nick.position_ >> listShift_;
      if (keys.empty() || keys.back() != key) keys.push_back(key);
    }
    if (list_) {  // segments left with no records go too
      for (const auto& segment : list_->segments) keys.push_back(segment->key);
    }
  } else {
    keys.swap(dirtyKeys_);
  }
  // Duplicates must go: a key met twice would be built twice, and its users would stand in the
  // list twice.
  std::sort(keys.begin(), keys.end(), std::greater<>());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // Both in list order (descending key): the old segments stay where no key changed.
  static const std::vector<std::shared_ptr<const UserListSegment>> kNone;
  const auto& old = list_ ? list_->segments : kNone;
  auto next = std::allocate_shared<UserList>(UncachedAllocator<UserList>());
  ReserveUncached(next->segments, old.size() + keys.size());
  // BuildSegment returns null for a key whose records are all gone; skipping it here keeps empty
  // segments out of the list.
  const auto keep = [&next](std::shared_ptr<const UserListSegment> segment) {
    if (!segment) return;
    next->bytes += segment->bytes.size();
    next->segments.push_back(std::move(segment));
  };
  std::size_t i = 0;
  std::size_t k = 0;
  // Merges the two descending sequences. With old segments 5, 4, 2 and changed keys 6, 4: 6 is
  // built new, 5 is kept, 4 is rebuilt with its old segment to copy from, and 2 is kept.
  while (i < old.size() || k < keys.size()) {
    if (k == keys.size() || (i < old.size() && old[i]->key > keys[k])) {
      keep(old[i++]);
    } else if (i < old.size() && old[i]->key == keys[k]) {
      keep(BuildSegment(keys[k++], old[i++].get()));
    } else {
      keep(BuildSegment(keys[k++], nullptr));
    }
  }
  dirtyKeys_.clear();
  listAllDirty_ = false;
  // Replaced only after the merge, because `old` refers into the previous list.
  list_ = std::move(next);
#ifndef NDEBUG
  CheckUserList(*list_);
#endif
  return list_;
}

void TtblUsers::CheckUserList(const UserList& list) const {
  // A field written without Changed would leave a stale line behind: debug builds (and so every
  // test run under the sanitizers) compare the list with one built from scratch.
  std::string fresh;
  for (auto it = records_.rbegin(); it != records_.rend(); ++it) AppendListLines(fresh, **it);
  std::string kept;
  for (const auto& segment : list.segments) kept += segment->bytes;
  // Compares the joined bytes only; segment borders and line counts are not checked.
  if (kept != fresh) {
    std::fprintf(stderr, "user list out of date: a record field was written without Changed\n");
    std::abort();
  }
}

}  // namespace korvane
