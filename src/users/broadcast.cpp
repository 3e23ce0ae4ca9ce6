#include "users/broadcast.h"

namespace korvane {

void BroadcastLocked(const TtblUsers& users, const LineSink& out, std::string_view line, Audience who,
                     std::string_view exceptNick) {
  FanOut fan(out);
  const auto& records = users.RecordsLocked();
  // The recipients are only named here: their queues and locks are left to the net layer.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const TUsersHistory& record = **it;
    const bool inAudience = who == Audience::kOnline ? record.Online() : record.Nick != exceptNick;
    if (inAudience && !record.Peer.NeverSet()) fan.Add(record.Peer);
  }
  // While the server is busy the lines of many broadcasts share one send per recipient.
  fan.Send(line, Pace::kMayWait);
}

}  // namespace korvane
