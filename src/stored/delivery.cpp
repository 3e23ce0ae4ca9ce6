#include "stored/delivery.h"

#include <exception>
#include <string>

#include "common/log.h"

namespace korvane {

namespace {

// "028 <Sender> <Text>\r\n"
std::string DeliveryLine(const TStoredMessages& message) {
  std::string line = "028 ";
  line.append(message.Sender.view()).append(" ").append(message.Text.view()).append("\r\n");
  return line;
}

// A connection that has not logged in (empty nick) is never a recipient, not even of a message
// for an empty nick. True when the connection took the line.
bool HandOver(const TtblUsers& users, const LineSink& out, const TStoredMessages& message) {
  std::lock_guard lock(users.mutex);
  const auto& records = users.RecordsLocked();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const TUsersHistory& record = **it;
    if (record.Status.load() == kStatusHoldStored || record.Nick.empty() ||
        !(record.Nick == message.Recipient.view())) {
      continue;
    }
    auto conn = record.LiveConnection();
    if (!conn) continue;
    try {
      return out.Write(*conn, DeliveryLine(message));
    } catch (const std::exception& e) {
      conn->Disconnect();  // a fault of this connection must not cost the others their run
      LogCaughtError("delivery to " + conn->PeerAddress() + " failed, connection closed", e.what());
      return false;
    }
  }
  return false;
}

}  // namespace

void DeliveryRun(StoredMessageList& list, const TtblUsers& users, const LineSink& out, TDateTime now) {
  std::lock_guard lock(list.mutex);
  auto& messages = list.RecordsLocked();
  for (std::size_t i = messages.size(); i-- > 0;) {
    const TStoredMessages& message = messages[i];
    const bool due = message.DeliverTime == 0 || message.DeliverTime <= now;
    if (due && HandOver(users, out, message)) {
      messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void ExpiryRun(StoredMessageList& list, TDateTime now) {
  std::lock_guard lock(list.mutex);
  std::erase_if(list.RecordsLocked(), [now](const TStoredMessages& m) { return m.ExpireTime <= now; });
}

}  // namespace korvane
