// The stored-message commands: 467 lists, 468 stores, 469 deletes.
#pragma once

#include "stored/stored_messages.h"
#include "users/request.h"

namespace korvane {

void ListStoredMessages(const StoredMessageList& list, const Request& req);   // 467
void StoreMessage(StoredMessageList& list, const Request& req);               // 468
void DeleteStoredMessage(StoredMessageList& list, const Request& req);        // 469

}  // namespace korvane
