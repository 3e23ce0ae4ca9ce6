#include "users/broadcast.h"

#include "net/event_loop.h"
#include "net/write_batch.h"

namespace korvane {

namespace {

bool InAudience(const TUsersHistory& record, Audience who, std::string_view exceptNick) {
  return who == Audience::kOnline ? record.Online() : record.Nick != exceptNick;
}

// Written as output that may wait: while the server is busy the lines of many broadcasts share
// one send per recipient.
void WriteTo(const TUsersHistory& record, const LineSink& out, std::string_view line, Audience who) {
  auto conn = record.LiveConnection();
  if (!conn || (who == Audience::kConnectedOthers && !conn->Connected())) return;
  out.WriteDeferred(*conn, line);
}

// The index of loop's share, or shares.loops.size() when it has none.
std::size_t ShareOf(const TtblUsers::BroadcastShares& shares, const EventLoop* loop) {
  std::size_t k = 0;
  while (k < shares.loops.size() && shares.loops[k] != loop) ++k;
  return k;
}

}  // namespace

void BroadcastLocked(const TtblUsers& users, const LineSink& out, std::string_view line, Audience who,
                     std::string_view exceptNick) {
  TtblUsers::BroadcastShares& shares = users.BroadcastSharesLocked();
  for (auto& ids : shares.ids) ids.clear();
  const auto& records = users.RecordsLocked();
  // The recipients are only read here: their queues and locks are left to their loops.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const TUsersHistory& record = **it;
    if (!InAudience(record, who, exceptNick) || record.Connection.expired()) continue;
    EventLoop* const loop = record.Journal.loop;
    if (loop == nullptr) {
      WriteTo(record, out, line, who);
      continue;
    }
    const std::size_t k = ShareOf(shares, loop);
    if (k == shares.loops.size()) {
      shares.loops.push_back(loop);
      shares.ids.emplace_back();
    }
    shares.ids[k].emplace_back(record.Journal.slot, record.Journal.generation);
  }
  bool few = false;
  for (std::size_t k = 0; k < shares.loops.size(); ++k) {
    if (shares.ids[k].size() >= kHandOffConnections) {
      shares.loops[k]->PublishBroadcast(line, shares.ids[k]);
    } else {
      few = few || !shares.ids[k].empty();
    }
  }
  if (!few) return;
  // A loop with only a few of them: written now and sent at the batch's end, quicker than a
  // journal line for that loop.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const TUsersHistory& record = **it;
    EventLoop* const loop = record.Journal.loop;
    if (loop == nullptr || !InAudience(record, who, exceptNick)) continue;
    const std::size_t k = ShareOf(shares, loop);
    if (k < shares.loops.size() && shares.ids[k].size() < kHandOffConnections) {
      WriteTo(record, out, line, who);
    }
  }
}

}  // namespace korvane
