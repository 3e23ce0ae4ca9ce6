// The stored-message runs of the minute workers: delivery of due messages and expiry.
#pragma once

#include "common/datetime.h"
#include "net/line_sink.h"
#include "stored/stored_messages.h"
#include "users/users_table.h"

namespace korvane {

// Hands each due message to the record nearest the end of the table with the recipient's nick,
// a connection and a status other than 3; a message is removed once its line was taken. A fault
// of one connection closes that connection and the run goes on.
void DeliveryRun(StoredMessageList& list, const TtblUsers& users, const LineSink& out, TDateTime now);
// Removes the messages whose expiry time has come.
void ExpiryRun(StoredMessageList& list, TDateTime now);

}  // namespace korvane
