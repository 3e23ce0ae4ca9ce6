// The user record: one per open connection, and one per offline entry (a user who has left).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/datetime.h"
#include "common/text.h"

namespace korvane {

class Connection;

// Thread safety: text and number fields are written by the thread that owns the record's
// connection (connect, login, status commands, disconnect) and only while it holds the users-table
// lock; other threads read them only under that lock, so nobody sees a half-written text. The
// owning thread may read its own record without the lock. `Status` is atomic because the ping
// worker may set it on offline entries while lookups read it. `Connection` is set before the
// record is published and never changed after.
class TUsersHistory {
 public:
  FixedText<255> StatusMessage;
  std::atomic<int32_t> Status{0};
  FixedText<20> Nick;
  FixedText<20> LoginField1;
  FixedText<40> LoginField2;
  FixedText<40> LoginField3;
  FixedText<20> LoginField4;
  FixedText<25> ClientId;
  int32_t LoginField6 = 0;
  int32_t LoginField7 = 0;
  FixedText<100> LoginField8;
  FixedText<40> LoginField9;
  FixedText<40> LoginField10;
  int32_t LoginField11 = 0;
  int32_t LoginField12 = 0;
  FixedText<40> LoginField13;
  FixedText<40> LoginField14;
  FixedText<16> PeerIP;
  TDateTime DisconnectTime = 0;
  TDateTime ConnectTime = 0;
  std::weak_ptr<korvane::Connection> Connection;  // not owning; empty in offline entries

  // The connection, while it still exists ("usable"); null for offline entries.
  std::shared_ptr<korvane::Connection> LiveConnection() const { return Connection.lock(); }
  // Usable and not yet closed.
  bool IsConnected() const;
  // Writes one whole line; false when there is no usable connection or the write failed (the
  // connection is then closed).
  bool Send(std::string_view line) const;
};

using UserRef = std::shared_ptr<TUsersHistory>;

// Copies what an offline entry keeps of a record that is leaving (its status is set by the caller
// through SetStatus).
UserRef MakeOfflineEntryCopy(const TUsersHistory& old);

}  // namespace korvane
