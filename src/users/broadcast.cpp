#include "users/broadcast.h"

namespace korvane {

void BroadcastLocked(const TtblUsers& users, const LineSink& out, std::string_view line, Audience who,
                     std::string_view exceptNick) {
  const auto& records = users.RecordsLocked();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const TUsersHistory& record = **it;
    if (who == Audience::kOnline) {
      if (record.Online()) record.Send(out, line);
      continue;
    }
    if (record.Nick == exceptNick) continue;
    auto conn = record.LiveConnection();
    if (conn && conn->Connected()) out.Write(*conn, line);
  }
}

}  // namespace korvane
