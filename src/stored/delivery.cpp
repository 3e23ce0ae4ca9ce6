#include "stored/delivery.h"

#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/log.h"
#include "stored/stored_writer.h"

namespace korvane {

namespace {

// "028 <Sender> <Text>\r\n"
std::string DeliveryLine(const TStoredMessages& message) {
  std::string line = "028 ";
  line.append(message.Sender.view()).append(" ").append(message.Text.view()).append("\r\n");
  return line;
}

bool TakesStoredMessages(const TUsersHistory& record) {
  return record.Status.load() != kStatusHoldStored && record.LiveConnection() != nullptr;
}

struct Due {
  uint64_t key;
  std::string line;
  std::shared_ptr<Connection> conn;
};

}  // namespace

void DeliveryRun(StoredMessageList& list, const TtblUsers& users, const LineSink& out, TDateTime now,
                 std::size_t shareBytes, std::string_view onlyFor) {
  MutexLock run(list.runMutex);
  std::vector<Due> due;
  std::vector<uint64_t> tickets;
  // Per recipient connection: the bytes it will have queued once this run's lines are in.
  std::unordered_map<const Connection*, std::size_t> planned;
  {
    std::lock_guard lock(list.mutex);
    const auto& messages = list.RecordsLocked();
    for (std::size_t i = messages.size(); i-- > 0;) {  // newest first
      const TStoredMessages& message = messages[i];
      if (message.DeliverTime != 0 && message.DeliverTime > now) continue;
      if (!onlyFor.empty() && message.Recipient.view() != onlyFor) continue;
      UserRef recipient = users.FindNewestWithNick(message.Recipient.view(), &TakesStoredMessages);
      if (!recipient) continue;
      auto conn = recipient->LiveConnection();
      if (!conn) continue;
      auto [plan, first] = planned.try_emplace(conn.get(), 0);
      if (first) plan->second = conn->PendingBytes();
      std::string line = DeliveryLine(message);
      if (plan->second + line.size() > shareBytes) {
        plan->second = shareBytes;  // its share is used up: the older ones wait as well
        continue;
      }
      plan->second += line.size();
      due.push_back(Due{message.Key, std::move(line), std::move(conn)});
      if (StoredWriter* writer = list.writer()) tickets.push_back(writer->Erase(message.Key));
    }
  }
  if (due.empty()) return;
  if (StoredWriter* writer = list.writer()) {
    // Their rows are gone (or the file cannot be written: then nothing is sent this run, the
    // rows are put back and the messages wait for a later run).
    if (!writer->Wait(tickets.back())) {
      for (const Due& d : due) list.Rewrite(d.key);
      Log(LogLevel::kWarning, "stored messages: " + std::to_string(due.size()) +
                                  " due messages held back: their removal could not be written");
      return;
    }
  }
  for (Due& d : due) {
    {
      // A 469 or the expiry run may have removed it meanwhile.
      std::lock_guard lock(list.mutex);
      if (list.FindKeyLocked(d.key) >= list.RecordsLocked().size()) continue;
    }
    bool taken = false;
    try {
      // Others may have written to it since the plan: no room to spare, no line (it waits).
      taken = d.conn->PendingBytes() + d.line.size() <= shareBytes && out.Write(*d.conn, d.line);
    } catch (const std::exception& e) {
      d.conn->Disconnect();  // a fault of this connection must not cost the others their run
      LogCaughtError("delivery to " + d.conn->PeerAddress() + " failed, connection closed", e.what());
    }
    if (!taken) {
      list.Rewrite(d.key);  // stays for a later run, and in the file again
      continue;
    }
    std::lock_guard lock(list.mutex);
    const std::size_t index = list.FindKeyLocked(d.key);
    if (index < list.RecordsLocked().size()) list.EraseLocked(index);
  }
}

void ExpiryRun(StoredMessageList& list, TDateTime now) {
  std::lock_guard lock(list.mutex);
  const auto& messages = list.RecordsLocked();
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].ExpireTime <= now) list.EraseLocked(i);
  }
}

}  // namespace korvane
