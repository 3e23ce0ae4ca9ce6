#include "users/login.h"

#include <string>
#include <vector>

#include "common/limit_event.h"
#include "common/log.h"
#include "config/access_rules.h"
#include "users/broadcast.h"
#include "users/status.h"
#include "users/user_lines.h"

namespace korvane {

namespace {

constexpr std::string_view kNickRefusedLine = "510\r\n";

bool InRange(std::string_view text, int32_t low, int32_t high) {
  const auto value = TryStrToInt(text);
  return value && *value >= low && *value <= high;
}

// Sends the one refusal line and closes; a failed send changes nothing.
void Refuse(const Request& req, std::string_view line) {
  req.Reply(line);
  req.conn.Disconnect();
}

// A refusal once the nick is stored: with the nick emptied the record leaves no offline entry
// behind. Call with the lock held.
void RefuseStored(const Request& req, std::string_view line) {
  req.sender.Nick.clear();
  Refuse(req, line);
}

int32_t Number(std::string_view field) { return StrToInt(field); }

// Which rule refused whom; the nick is the stored one (at most 20 bytes), never message text.
void LogRefusal(LogLevel level, const Request& req, std::string_view nick, std::string_view rule) {
  if (!LogEnabled(level)) return;
  std::string line = "refused a login";
  if (!nick.empty()) line += " of " + std::string(nick);
  line += " from " + req.conn.PeerAddress() + ": " + std::string(rule);
  Log(level, line);
}

template <std::size_t I, std::size_t N>
void StoreField(PackedText<I, N>& field, std::string_view text) {
  field = text;
}
void StoreField(int32_t& field, std::string_view text) { field = Number(text); }

void StoreFields(TtblUsers& users, TUsersHistory& me, TDateTime now, Connection& conn,
                 const std::vector<std::string_view>& f) REQUIRES(users.mutex) {
  me.Nick = f[0];
  me.ConnectTime = now;
  me.DisconnectTime = 0;
  me.PeerIP = conn.PeerAddress();
  ForEachLoginField([&f](int index, auto& field) { StoreField(field, f[index]); }, me);
  users.Changed(me);
}

// Every record, last to first, each followed by its status message when it is in state 1 to 3:
// the table's shared list as it stands now, queued by reference (no copy, nothing formatted
// here), so the lock held around it costs little.
void SendUserList(TtblUsers& table, const Request& req) REQUIRES(table.mutex) {
  const std::shared_ptr<const UserList> list = table.UserListLocked();
  for (const auto& segment : list->segments) {
    if (!req.out.WriteShared(req.conn, SegmentBytes(segment))) return;
  }
}

LimitEvent& OfflineEntryLimit() {
  static LimitEvent event("MaxOfflineEntries", LogLevel::kInfo);
  return event;
}

}  // namespace

std::size_t KeepUserListBounded(TtblUsers& users, const SettingsSnapshot& settings,
                                std::string_view peerIP, bool measureLive) {
  std::lock_guard lock(users.mutex);
  const std::size_t maxEntries = settings.MaxOfflineEntries();
  const std::size_t entries = users.OfflineEntriesLocked();
  const std::size_t offlineBytes = users.OfflineListBytesLocked();
  const std::size_t liveBytes = measureLive ? users.UserListBytes() - offlineBytes : 0;
  const std::size_t removed = users.PruneOffline(maxEntries, kUserListBudgetBytes, liveBytes);
  if (removed == 0) return 0;
  OfflineEntryLimit().Fire([&] {
    std::string detail = "the " + std::to_string(removed) + " oldest of " +
                         std::to_string(entries) + " offline entries removed (";
    detail += entries > maxEntries ? "more than " + std::to_string(maxEntries) + " kept"
                                   : "the user list would pass " +
                                         std::to_string(kUserListBudgetBytes) + " bytes";
    detail.append("), at a login or departure from ").append(peerIP);
    return detail;
  });
  return removed;
}

uint64_t OfflineEntryLimitFirings() { return OfflineEntryLimit().Count(); }

bool IsValidLoginLine(std::string_view args) {
  if (CountChar(args, '|') != 16) return false;
  const auto f = SplitFields(args);
  if (f.size() < 16) return false;
  if (f[0].find(' ') != std::string_view::npos) return false;
  if (UpperAscii(f[0]).find("SYSTEM") != std::string::npos) return false;
  return TryStrToInt(f[6]) && InRange(f[7], 0, 2) && InRange(f[11], -1, 72) &&
         InRange(f[12], -1, 72) && InRange(f[15], 0, 3);
}

void Login(const LoginPlace& place, const Request& req) {
  TUsersHistory& me = req.sender;
  const SettingsSnapshot& settings = place.settings;

  if (!IsValidLoginLine(req.args)) {
    LogRefusal(LogLevel::kDebug, req, {}, "the login line is malformed");
    Refuse(req, kVersionErrorLine);
    return;
  }
  if (settings.IPFiltering() && !IsIPAllowed(settings, req.conn.PeerAddress())) {
    LogRefusal(LogLevel::kInfo, req, {}, "the address is not in [IPAllow]");
    Refuse(req, NoticeLine(kSystemSender, settings.BadIPMessage()));
    return;
  }
  const auto fields = SplitFields(req.args);
  // Tested and looked up as it will be stored: a longer nick must not become a copy of an online
  // one, and a returning user's old entry goes whichever length the nick was sent with.
  const std::string_view nick = fields[0].substr(0, decltype(me.Nick)::kCapacity);

  // From the nick test to the status the lock stays held, so two logins of one nick cannot both
  // pass the test (the stored nick only counts as taken once the status is set). It is kept
  // through the announcement and the list too, so no broadcast lands in the middle of them.
  TtblUsers& users = place.users;
  std::lock_guard lock(users.mutex);
  if (nick.empty() || !users.IsNickFree(nick)) {
    LogRefusal(LogLevel::kInfo, req, nick, nick.empty() ? "the nick is empty" : "the nick is in use");
    me.Nick.clear();
    Refuse(req, kNickRefusedLine);
    return;
  }
  if (UserRef old = users.FindOfflineEntry(nick)) users.Remove(old.get());
  StoreFields(users, me, place.now(), req.conn, fields);

  const AccessSubject who{me.Nick.view(), me.ClientId.view(), me.PeerIP.view()};
  if (IsBanned(settings, who)) {
    LogRefusal(LogLevel::kInfo, req, me.Nick.view(), "banned by [Ban]");
    RefuseStored(req, NoticeLine(kSystemSender, settings.BanMessage()));
    return;
  }
  // The stored nick is at most 20 characters by construction.
  if (me.Nick.view().find('#') != std::string_view::npos || me.Nick.empty() ||
      UpperAscii(me.Nick.view()) == "SYSTEM") {
    LogRefusal(LogLevel::kInfo, req, me.Nick.view(), "the nick holds '#' or is System");
    RefuseStored(req, kNickRefusedLine);
    return;
  }
  if (settings.NickFiltering() && !IsNickAllowed(settings, who)) {
    LogRefusal(LogLevel::kInfo, req, me.Nick.view(), "[NickAllow] does not allow it");
    RefuseStored(req, NoticeLine(kSystemSender, settings.BadNickMessage()));
    return;
  }
  SetStatus(users, place.report, settings, me, Number(fields[15]));
  req.Reply("212\r\n");
  BroadcastLocked(users, req.out, Build113Line(me), Audience::kConnectedOthers, me.Nick.view());
  req.Reply(NoticeLine(kSystemSender, *place.topic.Get()));
  KeepUserListBounded(users, settings, me.PeerIP.view(), /*measureLive=*/true);
  SendUserList(users, req);
}

}  // namespace korvane
