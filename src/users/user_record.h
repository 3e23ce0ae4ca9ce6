// The user record: one per open connection, and one per offline entry (a user who has left).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/datetime.h"
#include "common/text.h"
#include "net/line_sink.h"
#include "users/record_texts.h"

namespace korvane {

class TtblUsers;
class TUsersHistory;

// Presence statuses. A client may set any number; every value but kStatusOffline is online.
constexpr int32_t kStatusPlain = 0;        // online; setting it empties the status message
constexpr int32_t kStatusFirstWithMessage = 1;
constexpr int32_t kStatusHoldStored = 3;   // online with a message; stored messages wait
constexpr int32_t kStatusOffline = 4;      // not logged in, or left
// 1 to 3 carry a status message that later logins are shown.
inline bool StatusShowsMessage(int32_t status) {
  return status >= kStatusFirstWithMessage && status <= kStatusHoldStored;
}

// The nick: at most 20 bytes (cut silently), and every change reaches the users table that holds
// the record, so the table's index by nick stays right however the nick is set. A change takes the
// table's lock (re-entrant), so it may be made with or without it held, but never while holding a
// lock that nests inside the table's (the report file, a connection's output).
class NickText {
 public:
  static constexpr std::size_t kCapacity = 20;
  NickText() = default;
  NickText(const NickText&) = delete;
  NickText& operator=(const NickText&) = delete;
  NickText& operator=(std::string_view text) {
    Assign(text);
    return *this;
  }
  void Assign(std::string_view text);
  void clear() { Assign({}); }
  std::string str() const { return value_.str(); }
  std::string_view view() const { return value_.view(); }
  bool empty() const { return value_.empty(); }
  std::size_t size() const { return value_.size(); }
  friend bool operator==(const NickText& a, std::string_view b) { return a.view() == b; }

 private:
  friend class TtblUsers;
  InlineText<kCapacity> value_;
  bool offlineEntry_ = false;   // appended without a connection, ever
  // An offline entry's line in the user list (it never changes): its texts are each under 256
  // bytes, so 16 bits hold it, beside the flag.
  uint16_t listBytes_ = 0;
  // Set by the table under its lock while the record is in it.
  std::atomic<TtblUsers*> table_{nullptr};
  TUsersHistory* owner_ = nullptr;
  uint64_t position_ = 0;  // order of appending; the table is sorted by it
};

// Thread safety: text and number fields are written by the thread that owns the record's
// connection (connect, login, status commands, disconnect) and only while it holds the users-table
// lock; other threads read them only under that lock, so nobody sees a half-written text. The
// owning thread may read its own record without the lock. `Status` is atomic because the ping
// worker may set it on offline entries while lookups read it. `Peer` is set before the
// record is published and never changed after.
//
// Once the record is in a table, whoever changes a field the "113" or "872" line shows tells the
// table (TtblUsers::Changed, which SetStatus, SetStatusMessage, the login and a nick change do),
// in the same hold of the lock: the table keeps the user list ready and rebuilds only what changed.
//
// The texts other than the nick (StatusMessage, the login's texts, PeerIP) are RecordTexts': one
// packed block per record.
class TUsersHistory : public RecordTexts {
 public:
  std::atomic<int32_t> Status{0};

 private:
  friend class TtblUsers;
  bool listDirty_ = true;  // its lines in the table's user list are out of date (table lock)

 public:
  NickText Nick;
  int32_t LoginField6 = 0;
  int32_t LoginField7 = 0;
  int32_t LoginField11 = 0;
  int32_t LoginField12 = 0;
  TDateTime DisconnectTime = 0;
  TDateTime ConnectTime = 0;
  PeerHandle Peer;  // its connection, not owning; never set in offline entries

  bool Online() const { return Status.load() != kStatusOffline; }
  // The connection, while it still exists ("usable"); null for offline entries.
  std::shared_ptr<korvane::Connection> LiveConnection() const { return Peer.Lock(); }
  // Writes one whole line through out; false when there is no usable connection or the write
  // failed (the connection is then closed).
  bool Send(const LineSink& out, std::string_view line) const;
};

// The login fields 1 to 14 in their order on the wire (5 is the client id): fn(index, field...)
// once per field, with that field of each record given, as stored (a PackedText or an int32_t).
// The record copy, the login and the "113" line all go through this one list.
template <typename Fn, typename... Records>
void ForEachLoginField(Fn&& fn, Records&... r) {
  fn(1, r.LoginField1...);
  fn(2, r.LoginField2...);
  fn(3, r.LoginField3...);
  fn(4, r.LoginField4...);
  fn(5, r.ClientId...);
  fn(6, r.LoginField6...);
  fn(7, r.LoginField7...);
  fn(8, r.LoginField8...);
  fn(9, r.LoginField9...);
  fn(10, r.LoginField10...);
  fn(11, r.LoginField11...);
  fn(12, r.LoginField12...);
  fn(13, r.LoginField13...);
  fn(14, r.LoginField14...);
}

using UserRef = std::shared_ptr<TUsersHistory>;

// A new record, from the slabs (see common/slab_pool.h).
UserRef MakeRecord();

// Copies what an offline entry keeps of a record that is leaving (its status is set by the caller
// through SetStatus).
UserRef MakeOfflineEntryCopy(const TUsersHistory& old);

}  // namespace korvane
