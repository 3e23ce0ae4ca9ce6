#include <string>
#include <vector>

#include "server/commands.h"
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
void OnListStoredMessages(Command& cmd) {
  const std::string_view nick = cmd.sender->Nick.view();
  std::vector<std::string> lines;
  {
    auto lock = cmd.ctx.storedMessages.Acquire();
    const auto& records = cmd.ctx.storedMessages.RecordsLocked();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->Sender == nick) lines.push_back(ListLine(*it));
    }
  }
  for (const std::string& line : lines) cmd.conn.Write(line);
}

// 468: stores a message; a sender field that is not the user's own nick is dropped silently.
void OnStoreMessage(Command& cmd) {
  auto message = ParseStoredMessage(cmd.args, cmd.sender->Nick.view());
  if (message) cmd.ctx.storedMessages.Add(std::move(*message));
}

// 469: deletes the message with that number, but only for the user who stored it.
void OnDeleteStoredMessage(Command& cmd) {
  const int32_t id = StrToInt(cmd.args);
  auto lock = cmd.ctx.storedMessages.Acquire();
  auto& records = cmd.ctx.storedMessages.RecordsLocked();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->Id != id) continue;
    if (it->Sender == cmd.sender->Nick.view()) records.erase(std::next(it).base());
    return;
  }
}

}  // namespace korvane
