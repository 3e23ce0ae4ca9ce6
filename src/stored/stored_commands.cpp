#include "stored/stored_commands.h"

#include <string>
#include <vector>

#include "stored/stored_parse.h"

namespace korvane {

namespace {

// "487 <Id> <Sender> <Recipient> <DeliverTime> <ExpireTime> <Text>\r\n"
std::string ListLine(const TStoredMessages& message) {
  std::string line = "487 ";
  line.append(std::to_string(message.Id)).append(" ");
  line.append(message.Sender.view()).append(" ");
  line.append(message.Recipient.view()).append(" ");
  line.append(FormatDateTime(message.DeliverTime)).append(" ");
  line.append(FormatDateTime(message.ExpireTime)).append(" ");
  line.append(message.Text.view()).append("\r\n");
  return line;
}

}  // namespace

// 467: the messages the sender has left for others, newest first; nothing at all when none.
void ListStoredMessages(const StoredMessageList& list, const Request& req) {
  const std::string_view nick = req.sender.Nick.view();
  std::vector<std::string> lines;
  {
    std::lock_guard lock(list.mutex);
    const auto& records = list.RecordsLocked();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->Sender == nick) lines.push_back(ListLine(*it));
    }
  }
  for (const std::string& line : lines) req.Reply(line);
}

// 468: stores a message; a sender field that is not the user's own nick is dropped silently.
void StoreMessage(StoredMessageList& list, const Request& req) {
  auto message = ParseStoredMessage(req.args, req.sender.Nick.view());
  if (message) list.Add(std::move(*message));
}

// 469: deletes the message with that number, but only for the user who stored it.
void DeleteStoredMessage(StoredMessageList& list, const Request& req) {
  const int32_t id = StrToInt(req.args);
  std::lock_guard lock(list.mutex);
  auto& records = list.RecordsLocked();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->Id != id) continue;
    if (it->Sender == req.sender.Nick.view()) records.erase(std::next(it).base());
    return;
  }
}

}  // namespace korvane
