#include "users/broadcast.h"

#include <utility>
#include <vector>

#include "net/event_loop.h"
#include "net/write_batch.h"

namespace korvane {

namespace {

// One loop's recipients of a broadcast.
struct LoopShare {
  EventLoop* loop = nullptr;
  std::vector<std::pair<uint32_t, uint32_t>> ids;
  std::vector<const TUsersHistory*> records;
};

// Written as output that may wait: while the server is busy the lines of many broadcasts share
// one send per recipient.
void WriteTo(const TUsersHistory& record, const LineSink& out, std::string_view line, Audience who) {
  auto conn = record.LiveConnection();
  if (!conn || (who == Audience::kConnectedOthers && !conn->Connected())) return;
  out.WriteDeferred(*conn, line);
}

}  // namespace

void BroadcastLocked(const TtblUsers& users, const LineSink& out, std::string_view line, Audience who,
                     std::string_view exceptNick) {
  // Kept by the thread for the next broadcast: a walk allocates nothing once warm.
  thread_local std::vector<LoopShare> shares;
  for (auto& share : shares) {
    share.ids.clear();
    share.records.clear();
  }
  const auto& records = users.RecordsLocked();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const TUsersHistory& record = **it;
    if (who == Audience::kOnline ? !record.Online() : record.Nick == exceptNick) continue;
    // Only read here: the recipient's own memory is left to its loop.
    if (record.Connection.expired()) continue;
    EventLoop* const loop = record.Journal.loop;
    if (loop == nullptr) {
      WriteTo(record, out, line, who);
      continue;
    }
    LoopShare* share = nullptr;
    for (auto& s : shares) {
      if (s.loop == loop || s.loop == nullptr) {
        share = &s;
        break;
      }
    }
    if (share == nullptr) share = &shares.emplace_back();
    share->loop = loop;
    share->ids.emplace_back(record.Journal.slot, record.Journal.generation);
    share->records.push_back(&record);
  }
  for (auto& share : shares) {
    if (share.loop == nullptr) continue;
    if (share.ids.size() >= kHandOffConnections) {
      share.loop->PublishBroadcast(line, share.ids);
    } else {
      // A few: written now and sent at the batch's end, quicker than a journal line.
      for (const TUsersHistory* record : share.records) WriteTo(*record, out, line, who);
    }
  }
}

}  // namespace korvane
