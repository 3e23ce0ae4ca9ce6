// The stored-message runs of the minute workers: delivery of due messages and expiry.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/datetime.h"
#include "net/line_sink.h"
#include "stored/stored_messages.h"
#include "stored/tuning.h"
#include "users/users_table.h"

namespace korvane {

// Hands each due message to the record nearest the end of the table with the recipient's nick,
// a connection and a status other than 3 (never to one with an empty nick). The due messages and
// their recipients are picked under the list's lock (each recipient through the users-table
// index); the lines are written after it is released. With a file, the picked messages' rows go
// first: a message is sent only once its row is gone, so a crash in between loses that delivery
// rather than making it twice. A message leaves the list only once its line was taken by a queue
// with room to spare: a run leaves one recipient no more than shareBytes of queued output (what
// was queued before counts), so its own lines never push a connection to its output cap or the
// lag rule, and the rest waits for a later run. A write that is refused leaves the message in the list
// and puts its row back. A fault of one connection closes that connection and the run goes on.
// With onlyFor, only the messages for that recipient (a user who has just logged in).
void DeliveryRun(StoredMessageList& list, const TtblUsers& users, const LineSink& out, TDateTime now,
                 std::size_t shareBytes = kDeliveryShareBytes, std::string_view onlyFor = {});
// Removes the messages whose expiry time has come.
void ExpiryRun(StoredMessageList& list, TDateTime now);

}  // namespace korvane
