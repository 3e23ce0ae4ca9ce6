// Stored messages: texts left on the server for another user, delivered when the recipient is
// online (or from a given time on) and thrown away at their expiry time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/datetime.h"
#include "common/mutex.h"
#include "common/text.h"
#include "users/users_table.h"

namespace korvane {

// Written once before it is appended and never changed after.
struct TStoredMessages {
  int32_t Id = 0;
  FixedText<20> Sender;
  FixedText<20> Recipient;
  TDateTime DeliverTime = 0;  // 0: deliver as soon as the recipient is online
  TDateTime ExpireTime = 0;
  FixedText<254> Text;
};

// Thread safety: the records are guarded by mutex (not re-entrant).
class StoredMessageList {
 public:
  using Records = std::vector<TStoredMessages>;

  // Lock rank 1 of 5 (docs/architecture.md): taken first, before the channel registry and the
  // users table; never taken while holding either. Held with std::lock_guard.
  mutable Mutex mutex ACQUIRED_BEFORE(TtblUsers::mutex);

  // Oldest first.
  Records& RecordsLocked() REQUIRES(mutex) { return records_; }
  const Records& RecordsLocked() const REQUIRES(mutex) { return records_; }

  // Numbers the message (the last record's Id + 1, or 1 for an empty list) and appends it, both
  // under the lock. Returns the Id given.
  int32_t Add(TStoredMessages message);
  std::size_t Size() const;

 private:
  Records records_ GUARDED_BY(mutex);
};

}  // namespace korvane
