#include "users/broadcast.h"

namespace korvane {

void BroadcastLocked(const TtblUsers& users, const LineSink& out, std::string_view line, Audience who,
                     std::string_view exceptNick) {
  const auto& records = users.RecordsLocked();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const TUsersHistory& record = **it;
    // Written as output that may wait: while the server is busy the lines of many broadcasts
    // share one send per recipient.
    if (who == Audience::kOnline) {
      if (!record.Online()) continue;
      if (auto conn = record.LiveConnection()) out.WriteDeferred(*conn, line);
      continue;
    }
    if (record.Nick == exceptNick) continue;
    auto conn = record.LiveConnection();
    if (conn && conn->Connected()) out.WriteDeferred(*conn, line);
  }
}

}  // namespace korvane
