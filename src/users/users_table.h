// The users table: every record, live and offline, in order of creation.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "users/user_record.h"

namespace korvane {

// Thread safety: records_ is guarded by mutex_ (re-entrant). Broadcasts write to connections
// while holding it, which is safe because Connection::Write never blocks. Lock order: the
// stored-message list and the channel registry before this lock; the report file and a
// connection's output mutex after it.
class TtblUsers {
 public:
  using Lock = std::unique_lock<std::recursive_mutex>;

  Lock Acquire() const { return Lock(mutex_); }
  // Only with Acquire() held.
  const std::vector<UserRef>& RecordsLocked() const { return records_; }

  void Append(UserRef record);
  // Removes this exact record; false when it is not in the table.
  bool Remove(const TUsersHistory* record);
  std::size_t Size() const;

  // Nick comparisons are exact, byte for byte.
  bool IsNickFree(std::string_view nick) const;         // no record with nick and Status != 4
  UserRef FindOfflineEntry(std::string_view nick) const;  // nearest the end, Status == 4
  UserRef FindOnlineUser(std::string_view nick) const;    // nearest the end, Status != 4

 private:
  mutable std::recursive_mutex mutex_;
  std::vector<UserRef> records_;
};

}  // namespace korvane
