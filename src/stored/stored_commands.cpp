#include "stored/stored_commands.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <string>

#include "common/log.h"
#include "stored/stored_parse.h"
#include "stored/tuning.h"
#include "stored/stored_writer.h"

namespace korvane {

namespace {

// "487 <Id> <Sender> <Recipient> <DeliverTime> <ExpireTime> <Text>\r\n"
void AppendListLine(std::string& out, const TStoredMessages& message) {
  out.append("487 ").append(std::to_string(message.Id)).append(" ");
  out.append(message.Sender.view()).append(" ");
  out.append(message.Recipient.view()).append(" ");
  out.append(FormatDateTime(message.DeliverTime)).append(" ");
  out.append(FormatDateTime(message.ExpireTime)).append(" ");
  out.append(message.Text.view()).append("\r\n");
}

// The client's next line waits until the change is in the file, so a crash after the reply
// cannot undo it. A change the file still has not taken after the writer's patience is undone in
// memory and the command fails as any failed command does: the connection ends, so the client
// knows it was not kept, and a 467 never lists what the file does not hold.
void HoldUntilWritten(StoredMessageList& list, const Request& req, uint64_t ticket,
                      std::function<void()> undo) {
  if (ticket == 0) return;
  auto self = req.conn.weak_from_this().lock();
  if (!self) return;
  self->HoldReading();
  list.writer()->WhenWritten(ticket, [self, undo = std::move(undo)](bool written) {
    if (!written) {
      undo();
      self->Disconnect();
    }
    self->ResumeReading();
  });
}

}  // namespace

// 467: the messages the sender has left for others, newest first; nothing at all when none.
// Each chunk continues below the key of the last record listed, so records that come or go in
// between are neither skipped nor shown twice.
void ListStoredMessages(const StoredMessageList& list, const Request& req) {
  const std::string_view nick = req.sender.Nick.view();
  uint64_t below = std::numeric_limits<uint64_t>::max();
  std::string chunk;
  for (;;) {
    bool more = false;
    {
      std::lock_guard lock(list.mutex);
      if (list.CountForSenderLocked(nick) == 0) return;
      const auto& records = list.RecordsLocked();
      auto end = std::lower_bound(records.begin(), records.end(), below,
                                  [](const TStoredMessages& m, uint64_t k) { return m.Key < k; });
      std::size_t lines = 0;
      for (auto it = std::make_reverse_iterator(end); it != records.rend(); ++it) {
        if (!(it->Sender == nick)) continue;
        if (lines == kListChunkLines) {
          more = true;
          break;
        }
        AppendListLine(chunk, *it);
        below = it->Key;
        ++lines;
      }
    }
    if (!chunk.empty() && !req.Reply(chunk)) return;  // the connection is gone or over its cap
    chunk.clear();
    if (!more) return;
  }
}

// 468: stores a message; a sender field that is not the user's own nick is dropped silently.
void StoreMessage(StoredMessageList& list, const Request& req, StoredLimits limits, TDateTime now) {
  auto message = ParseStoredMessage(req.args, req.sender.Nick.view());
  if (!message) return;
  message->StoredTime = now;
  message->From = req.sender.PeerIP.view();
  const auto added = list.Add(std::move(*message), limits, &req.conn);
  if (added.result != StoredMessageList::AddResult::kStored) {
    std::string setting;
    switch (added.result) {
      case StoredMessageList::AddResult::kSenderFull:
        setting = "MaxStoredMessagesPerSender=" + std::to_string(limits.perSender);
        break;
      case StoredMessageList::AddResult::kAddressFull:
        setting = "MaxStoredMessagesPerAddress=" + std::to_string(limits.perAddress);
        break;
      default:
        setting = "MaxStoredMessages=" + std::to_string(limits.total);
        break;
    }
    Log(LogLevel::kWarning, "stored messages: 468 from " + req.conn.PeerAddress() + " refused at " +
                                setting + "; connection ended",
        req.conn.PeerAddress());
    throw CommandError("stored message: " + setting + " reached");
  }
  const uint64_t key = added.key;
  HoldUntilWritten(list, req, added.ticket, [&list, key] { list.Withdraw(key); });
}

// 469: deletes the message with that number, but only for the user who stored it.
void DeleteStoredMessage(StoredMessageList& list, const Request& req) {
  const int32_t id = StrToInt(req.args);
  uint64_t ticket = 0;
  TStoredMessages removed;
  {
    std::lock_guard lock(list.mutex);
    const auto& records = list.RecordsLocked();
    for (std::size_t i = records.size(); i-- > 0;) {
      if (records[i].Id != id) continue;
      if (records[i].Sender == req.sender.Nick.view()) {
        if (list.Persistent()) removed = records[i];
        ticket = list.EraseLocked(i);
      }
      break;
    }
  }
  HoldUntilWritten(list, req, ticket, [&list, removed] { list.Restore(removed); });
}

}  // namespace korvane
