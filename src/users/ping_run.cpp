#include "users/ping_run.h"

#include <exception>
#include <string>

#include "common/log.h"
#include "common/table_mutex.h"
#include "config/access_rules.h"
#include "users/status.h"
#include "users/user_lines.h"

namespace korvane {

namespace {

constexpr std::string_view kKeepAliveLine = "000\r\n";

// A fault while writing to or closing one connection must not cost the others their run.
template <typename Fn>
void ForConnection(Connection& conn, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    conn.Disconnect();
    LogCaughtError("minute sweep: writing to " + conn.PeerAddress() + " failed, connection closed",
                   e.what());
  }
}

}  // namespace

void PingRun(TtblUsers& users, ReportFile& report, const SettingsSnapshot& settings,
             const LineSink& out) {
  std::string notice;  // made at the first ban
  std::vector<UserRef> offline;  // their status is set after the walk
  {
    // Shared: the walk only reads the records and writes to connections, so the relays' look-ups
    // go on beside it. Nothing adds or removes records while it is held (that takes the lock
    // exclusively), so the indices stay valid.
    SharedTableLock lock(users.mutex);
    const auto& records = users.RecordsLocked();
    FanOut keepAlives(out);
    std::vector<std::size_t> banned;
    for (std::size_t i = records.size(); i-- > 0;) {
      TUsersHistory& record = *records[i];
      if (!record.Peer.Live()) {
        offline.push_back(records[i]);
        continue;
      }
      keepAlives.Add(record.Peer);
      if (IsBanned(settings, {record.Nick.view(), record.ClientId.view(), record.PeerIP.view()})) {
        banned.push_back(i);
      }
    }
    // Ahead of any ban notice; a line that may wait, so a busy loop sends it with others.
    keepAlives.Send(kKeepAliveLine, Pace::kMayWait);
    for (const std::size_t i : banned) {
      TUsersHistory& record = *records[i];
      auto conn = record.LiveConnection();
      if (!conn) continue;
      if (notice.empty()) notice = NoticeLine(kSystemSender, settings.BanMessage());
      Log(LogLevel::kInfo, "ban sweep: closed " +
                               (record.Nick.empty() ? std::string("a connection not logged in")
                                                    : "the connection of " + record.Nick.str()) +
                               " from " + record.PeerIP.str() + " (banned by [Ban])");
      ForConnection(*conn, [&] {
        out.Write(*conn, notice);
        conn->Disconnect();
      });
    }
  }
  // Outside the walk: with the report on, each is a report line, and ten thousand of them must
  // not hold every look-up up. A record without a connection never gets one back, so it is still
  // an offline entry (or already gone from the table, and then it does not matter).
  SetStatusOfAll(users, report, settings, offline, kStatusOffline);
}

}  // namespace korvane
