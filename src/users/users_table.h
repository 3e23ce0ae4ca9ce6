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

#include "common/slab_pool.h"
#include "common/table_mutex.h"
#include "users/user_list.h"
#include "users/user_record.h"

namespace korvane {

// Thread safety: records_ and the index are guarded by mutex (re-entrant; the look-ups take it
// shared, everything else exclusively). Broadcasts write to connections while holding it, which
// is safe because a write never blocks.
//
// The lookups by nick go through an index from each non-empty nick to its records in table order,
// kept up to date by Append, Remove and every change of a record's Nick (NickText). Status is not
// part of the index: it may change at any moment (it is atomic), so a lookup tests it on that
// nick's records from the newest, exactly as a walk of the whole table from its end would.
class TtblUsers {
 public:
  TtblUsers() = default;
  ~TtblUsers();
  TtblUsers(const TtblUsers&) = delete;
  TtblUsers& operator=(const TtblUsers&) = delete;

  // Lock rank 3 of 5 (docs/architecture.md): after the stored-message list and the channel
  // registry; the report file and a connection's output mutex come after it. Exclusive, held
  // with std::lock_guard, for walks and changes; the look-ups, one per relayed line from every
  // event loop, share it. Public so that the locks ranked before it and the ...Locked functions
  // can name it.
  mutable TableMutex mutex;

  // Reading them needs the lock shared at least.
  const std::vector<UserRef>& RecordsLocked() const REQUIRES_SHARED(mutex) { return records_; }

  // A record belongs to one table at a time.
  void Append(UserRef record);
  // Removes this exact record; false when it is not in the table.
  bool Remove(const TUsersHistory* record);
  std::size_t Size() const;

  // In the same hold of the lock as the write: a field of this record that its "113" or "872"
  // line shows has been written (nothing for a record of another table, or none).
  void Changed(TUsersHistory& record) REQUIRES(mutex);
  // The user list as it stands, shared; the segments whose records changed since the last call
  // are rebuilt, the others are the same buffers as before.
  std::shared_ptr<const UserList> UserListLocked() REQUIRES(mutex);
  // Records per list segment, as a power of two (kListSegmentShift unless set): small segments
  // let a test see them at work with a few records.
  void SetListSegmentShift(unsigned shift);

  // Nick comparisons are exact, byte for byte.
  bool IsNickFree(std::string_view nick) const;  // no record with nick and Status != 4
  // Offline entries: records appended without ever having a connection (what a user who has left
  // leaves behind).
  std::size_t OfflineEntriesLocked() const REQUIRES(mutex) { return offlineEntries_; }
  // Bytes of their lines in a login's user list.
  std::size_t OfflineListBytesLocked() const REQUIRES(mutex) { return offlineBytes_; }
  // Removes the oldest offline entries until at most maxEntries are left and their list bytes
  // plus otherBytes are at most maxBytes (or none is left). Returns how many went. Online users
  // and connections are never touched. Takes the lock (re-entrant). The entries removed are added
  // to `removedOut` when given.
  std::size_t PruneOffline(std::size_t maxEntries, std::size_t maxBytes,
                                 std::size_t otherBytes = 0,
                                 std::vector<UserRef>* removedOut = nullptr);
  // Bytes of the user list a login sends now (the shared list, brought up to date). Takes the
  // lock (re-entrant).
  std::size_t UserListBytes();

  // Nearest the end, Status == 4 and no usable connection (the entry a returning user replaces).
  UserRef FindOfflineEntry(std::string_view nick) const;
  UserRef FindOnlineUser(std::string_view nick) const;  // nearest the end, Status != 4
  // Many look-ups in one hold of the lock (shared, or the exclusive hold this thread has):
  // fn(lookup), where lookup(nick) is what FindOnlineUser would find, as a pointer valid until fn
  // returns (no reference is taken). fn may take only locks that nest inside the table's.
  class OnlineLookup {
   public:
    const TUsersHistory* operator()(std::string_view nick) const NO_THREAD_SAFETY_ANALYSIS {
      const UserRef* found = table_.FindLocked(nick, true);
      return found != nullptr ? found->get() : nullptr;
    }

   private:
    friend class TtblUsers;
    explicit OnlineLookup(const TtblUsers& table) : table_(table) {}
    const TtblUsers& table_;
  };
  template <typename Fn>
  void WithOnlineLookup(Fn&& fn) const {
    if (mutex.HeldByMe()) {
      fn(OnlineLookup(*this));
      return;
    }
    SharedTableLock lock(mutex);
    fn(OnlineLookup(*this));
  }
  // As FindOnlineUser, but calls fn(record) under the lock instead of taking a reference: a line
  // relayed to one user does not touch the record's count, which its own loop touches too. fn may
  // take only locks that nest inside the table's (a connection's output). False when not found.
  template <typename Fn>
  bool WithOnlineUser(std::string_view nick, Fn&& fn) const;
  // Through the index: the record nearest the end with this nick that accept() takes; null for
  // the empty nick (nobody is found under it).
  UserRef FindNewestWithNick(std::string_view nick, bool (*accept)(const TUsersHistory&)) const;

 private:
  friend class NickText;
  // The index's key: the nick in place (a std::string would take 32 bytes in every node).
  class NickKey {
   public:
    explicit NickKey(std::string_view nick) { text_.Assign(nick); }
    std::string_view view() const { return text_.view(); }
    friend bool operator==(const NickKey& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const NickKey& a, const NickKey& b) { return a.view() == b.view(); }

   private:
    InlineText<NickText::kCapacity> text_;
  };
  struct NickHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
    std::size_t operator()(const NickKey& key) const noexcept { return (*this)(key.view()); }
  };
  // One nick's records in table order. Nearly always there is one, kept in the map's own node so
  // a lookup touches one allocation fewer; the later ones, rarely any, behind a pointer.
  struct Bucket {
    UserRef first;
    std::unique_ptr<std::vector<UserRef>> more;
  };
  static const std::vector<UserRef>& More(const Bucket& bucket);

  static bool Before(const UserRef& record, uint64_t position);  // for binary searches
  // NickText::Assign for a record of this table: stores the text and moves the record's entry.
  void Rename(TUsersHistory& record, std::string_view text);
  void IndexLocked(const UserRef& record) REQUIRES(mutex);
  void UnindexLocked(const TUsersHistory& record) REQUIRES(mutex);
  // The record nearest the end with this nick whose status test holds: the table's own reference,
  // valid while the lock is held; null when there is none.
  const UserRef* FindLocked(std::string_view nick, bool online) const REQUIRES_SHARED(mutex);
  template <typename Fn>
  bool WithOnlineLocked(std::string_view nick, Fn& fn) const REQUIRES_SHARED(mutex);
  // FindLocked under the shared lock (or the exclusive one the caller holds).
  UserRef FindShared(std::string_view nick, bool online) const;
  UserRef FindNewestLocked(std::string_view nick, bool (*accept)(const TUsersHistory&)) const
      REQUIRES_SHARED(mutex);
  void MarkListDirty(uint64_t position) REQUIRES(mutex);
  // The segment of `key` from the records as they are; `old` is the same key's previous one.
  std::shared_ptr<const UserListSegment> BuildSegment(uint64_t key, const UserListSegment* old)
      REQUIRES(mutex);
  // Debug builds: the list matches the records.
  void CheckUserList(const UserList& list) const REQUIRES(mutex);

  std::vector<UserRef> records_ GUARDED_BY(mutex);  // creation order, so sorted by NickText::position_
  std::unordered_map<NickKey, Bucket, NickHash, std::equal_to<>,
                     SlabAllocator<std::pair<const NickKey, Bucket>>>
      index_ GUARDED_BY(mutex);
  uint64_t nextPosition_ GUARDED_BY(mutex) = 1;
  // The user list as last built, and the keys of its segments that changed since.
  std::shared_ptr<const UserList> list_ GUARDED_BY(mutex);
  std::vector<uint64_t> dirtyKeys_ GUARDED_BY(mutex);
  bool listAllDirty_ GUARDED_BY(mutex) = true;
  unsigned listShift_ GUARDED_BY(mutex) = kListSegmentShift;
  std::size_t offlineEntries_ GUARDED_BY(mutex) = 0;
  std::size_t offlineBytes_ GUARDED_BY(mutex) = 0;
};

template <typename Fn>
bool TtblUsers::WithOnlineLocked(std::string_view nick, Fn& fn) const {
  const UserRef* found = FindLocked(nick, true);
  if (found == nullptr) return false;
  fn(static_cast<const TUsersHistory&>(**found));
  return true;
}

template <typename Fn>
bool TtblUsers::WithOnlineUser(std::string_view nick, Fn&& fn) const {
  // Re-entry: a holder of the exclusive lock looks up under it.
  if (mutex.HeldByMe()) {
    mutex.AssertHeld();
    return WithOnlineLocked(nick, fn);
  }
  SharedTableLock lock(mutex);
  return WithOnlineLocked(nick, fn);
}

}  // namespace korvane
