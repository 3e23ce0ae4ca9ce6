// Stored messages: texts left on the server for another user, delivered when the recipient is
// online (or from a given time on) and thrown away at their expiry time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/datetime.h"
#include "common/mutex.h"
#include "common/text.h"
#include "users/users_table.h"

namespace korvane {

class StoredWriter;

// Written once before it is appended and never changed after.
struct TStoredMessages {
  int32_t Id = 0;
  FixedText<20> Sender;
  FixedText<20> Recipient;
  TDateTime DeliverTime = 0;  // 0: deliver as soon as the recipient is online
  TDateTime ExpireTime = 0;
  FixedText<254> Text;
  // Not on the wire. Key: the message's identity in the list and the file, rising in the list's
  // order and never given to two messages (Ids are given out again). StoredTime: when the 468
  // came, kept in the file for the operator (0 when not known).
  uint64_t Key = 0;
  TDateTime StoredTime = 0;
  // Not on the wire nor in the file: the address and the connection (a number the list gives
  // each connection that stores) it came from, for their shares. Empty and 0 when read back.
  FixedText<16> From;
  uint64_t Origin = 0;
};

// Caps on what a 468 may add; 0 (or less) is no cap. perSender holds for the nick and for the
// connection alike, so a connection that renames keeps its count.
struct StoredLimits {
  int32_t perSender = 0;
  int32_t total = 0;
  int32_t perAddress = 0;  // 0 also for an exempt address
};

// Thread safety: the records and the per-sender counts are guarded by mutex (not re-entrant).
// With a file attached, every change is handed to the file's writer
// while the lock is held (so the file sees the changes in the list's order); the writer's own lock
// is a leaf. The writer thread takes this one only in a waiter's undo, between commits and with
// its own lock released, so no disk write ever happens under a lock that a command or worker
// waits for.
class StoredMessageList {
 public:
  using Records = std::vector<TStoredMessages>;

  StoredMessageList();
  ~StoredMessageList();  // writes what is still queued, then closes the file
  StoredMessageList(const StoredMessageList&) = delete;
  StoredMessageList& operator=(const StoredMessageList&) = delete;

  // At start-up, before any command: takes the file's messages (in their order) and keeps the
  // file following the list from now on (starts the writer).
  void Persist(std::unique_ptr<StoredWriter> writer, Records loaded);
  bool Persistent() const { return writer_ != nullptr; }
  StoredWriter* writer() const { return writer_.get(); }

  // Lock rank 1 of 5 (docs/architecture.md): taken first, before the channel registry and the
  // users table; never taken while holding either. Held with std::lock_guard.
  mutable Mutex mutex ACQUIRED_BEFORE(TtblUsers::mutex);
  // One delivery run at a time (the minute's and a login's): a run plans its lines, waits for
  // their removal to be written, then sends, so two at once could send a message twice.
  mutable Mutex runMutex ACQUIRED_BEFORE(mutex);

  // Oldest first, sorted by Key.
  const Records& RecordsLocked() const REQUIRES(mutex) { return records_; }

  enum class AddResult { kStored, kSenderFull, kListFull, kAddressFull };
  struct Added {
    AddResult result = AddResult::kStored;
    int32_t id = 0;
    uint64_t key = 0;
    uint64_t ticket = 0;  // the file's ticket for this change (0 without a file)
  };
  // Numbers the message (the last record's Id + 1, or 1 for an empty list) and appends it, both
  // under the lock, unless a cap is reached (nothing is then stored). connection: the storing
  // one's identity (its address is message.From), null for none.
  Added Add(TStoredMessages message, StoredLimits limits = {}, const void* connection = nullptr);
  // The connection has ended: one that later gets its address starts with a count of its own.
  void ConnectionEnded(const void* connection);
  // Removes the record at that index (and its row). Returns the file's ticket (0 without a file).
  uint64_t EraseLocked(std::size_t index) REQUIRES(mutex);
  // The index of the record with that key, or npos.
  std::size_t FindKeyLocked(uint64_t key) const REQUIRES(mutex);
  // Undoing a change the file could not take. Withdraw: the record with that key goes (a 468 that
  // failed). Restore: a removed record comes back at its place (a 469 that failed); nothing when
  // a record with its key is there. Both return the file's ticket (0: nothing changed).
  uint64_t Withdraw(uint64_t key);
  uint64_t Restore(TStoredMessages message);
  // Writes the row of a record still in the list again (its row was removed too early). Returns
  // the ticket, 0 when the record is gone or there is no file.
  uint64_t Rewrite(uint64_t key);

  std::size_t Size() const;
  // Records with this sender.
  int32_t CountForSenderLocked(std::string_view sender) const REQUIRES(mutex);

  // How often a cap refused a 468 (for the operator and the tests).
  uint64_t RefusedForSender() const { return refusedForSender_.load(std::memory_order_relaxed); }
  uint64_t RefusedForList() const { return refusedForList_.load(std::memory_order_relaxed); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };

  void CountLocked(const TStoredMessages& m, int32_t delta) REQUIRES(mutex);

  Records records_ GUARDED_BY(mutex);
  std::unordered_map<std::string, int32_t, Hash, std::equal_to<>> perSender_ GUARDED_BY(mutex);
  std::unordered_map<std::string, int32_t, Hash, std::equal_to<>> perAddress_ GUARDED_BY(mutex);
  std::unordered_map<uint64_t, int32_t> perOrigin_ GUARDED_BY(mutex);
  // The live connections that have stored, and their numbers.
  std::unordered_map<const void*, uint64_t> origins_ GUARDED_BY(mutex);
  uint64_t nextOrigin_ GUARDED_BY(mutex) = 1;
  uint64_t nextKey_ GUARDED_BY(mutex) = 1;
  std::unique_ptr<StoredWriter> writer_;  // set once at start-up, before any other thread
  std::atomic<uint64_t> refusedForSender_{0};
  std::atomic<uint64_t> refusedForList_{0};
};

}  // namespace korvane
