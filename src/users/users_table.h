// The users table: every record, live and offline, in order of creation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/table_mutex.h"
#include "users/user_record.h"

namespace korvane {

// Thread safety: records_ and the index are guarded by mutex_ (re-entrant; the look-ups take it
// shared, everything else exclusively). Broadcasts write to
// connections while holding it, which is safe because Connection::Write never blocks. Lock order:
// the stored-message list and the channel registry before this lock; the report file and a
// connection's output mutex after it.
//
// The lookups by nick go through an index from each non-empty nick to its records in table order,
// kept up to date by Append, Remove and every change of a record's Nick (NickText). Status is not
// part of the index: it may change at any moment (it is atomic), so a lookup tests it on that
// nick's records from the newest, exactly as a walk of the whole table from its end would.
class TtblUsers {
 public:
  using Lock = std::unique_lock<TableMutex>;

  TtblUsers() = default;
  ~TtblUsers();
  TtblUsers(const TtblUsers&) = delete;
  TtblUsers& operator=(const TtblUsers&) = delete;

  Lock Acquire() const { return Lock(mutex_); }
  // Only with Acquire() held.
  const std::vector<UserRef>& RecordsLocked() const { return records_; }

  // A record belongs to one table at a time.
  void Append(UserRef record);
  // Removes this exact record; false when it is not in the table.
  bool Remove(const TUsersHistory* record);
  std::size_t Size() const;

  // Nick comparisons are exact, byte for byte.
  bool IsNickFree(std::string_view nick) const;  // no record with nick and Status != 4
  // Nearest the end, Status == 4 and no usable connection (the entry a returning user replaces).
  UserRef FindOfflineEntry(std::string_view nick) const;
  UserRef FindOnlineUser(std::string_view nick) const;  // nearest the end, Status != 4

 private:
  friend class NickText;
  struct NickHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  // One nick's records in table order. Nearly always there is one, kept in the map's own node so
  // a lookup touches one allocation fewer.
  struct Bucket {
    UserRef first;
    std::vector<UserRef> more;  // the later ones
  };

  static bool Before(const UserRef& record, uint64_t position);  // for binary searches
  // NickText::Assign for a record of this table: stores the text and moves the record's entry.
  void Rename(TUsersHistory& record, std::string_view text);
  void IndexLocked(const UserRef& record);
  void UnindexLocked(const TUsersHistory& record);
  // The record nearest the end with this nick whose status test holds.
  UserRef FindLocked(std::string_view nick, bool online) const;
  // FindLocked under the shared lock (or the exclusive one the caller holds).
  UserRef FindShared(std::string_view nick, bool online) const;

  // Exclusive for walks and changes; the look-ups, one per relayed line from every event loop,
  // share it.
  mutable TableMutex mutex_;
  std::vector<UserRef> records_;  // creation order, so sorted by NickText::position_
  std::unordered_map<std::string, Bucket, NickHash, std::equal_to<>> index_;
  uint64_t nextPosition_ = 1;
};

}  // namespace korvane
