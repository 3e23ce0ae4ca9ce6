// The stored-message commands: 467 lists, 468 stores, 469 deletes.
#pragma once

#include "common/datetime.h"
#include "stored/stored_messages.h"
#include "users/request.h"

namespace korvane {

// 467: the sender's own messages, newest first, sent a chunk at a time so the reply never has
// to be built whole.
void ListStoredMessages(const StoredMessageList& list, const Request& req);
// 468: with a file, the sender's input is held until the message is in it, so the client's next
// command runs after the message is on disk; a file that cannot take it within the writer's
// patience fails the command (the message is taken back, the connection ends). A cap that is
// reached fails the command too and is logged with the address.
void StoreMessage(StoredMessageList& list, const Request& req, StoredLimits limits = {},
                  TDateTime now = 0);
// 469: with a file, held as a 468 is; a removal the file cannot take puts the message back and
// fails the command.
void DeleteStoredMessage(StoredMessageList& list, const Request& req);

}  // namespace korvane
