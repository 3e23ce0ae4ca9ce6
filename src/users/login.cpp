#include "users/login.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/limit_event.h"
#include "common/log.h"
#include "config/access_rules.h"
#include "users/broadcast.h"
#include "users/login_counts.h"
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

// A field the client chose, as a log line shows it: bytes outside printable ASCII, the quote and
// the backslash as \xNN, so a nick cannot forge a line or pass for another.
std::string ClientField(std::string_view text) { return EscapeLogText(text, "\"\\"); }

// "1h02m05s", "3m00s", "12s".
std::string Duration(double seconds) {
  const long total = seconds > 0 ? std::lround(seconds) : 0;
  const long h = total / 3600;
  const long m = total / 60 % 60;
  const long sec = total % 60;
  char text[48];
  if (h > 0) {
    std::snprintf(text, sizeof text, "%ldh%02ldm%02lds", h, m, sec);
  } else if (m > 0) {
    std::snprintf(text, sizeof text, "%ldm%02lds", m, sec);
  } else {
    std::snprintf(text, sizeof text, "%lds", sec);
  }
  return text;
}

void LogArrival(const TUsersHistory& me) {
  if (!LogEnabled(LogLevel::kInfo)) return;
  Log(LogLevel::kInfo,
      "login: " + ClientField(me.Nick.view()) + " from " + me.PeerIP.str() + ", client id \"" +
          ClientField(me.ClientId.view()) + "\"",
      me.PeerIP.view());
}

// Which rule refused whom; the nick is the stored one (at most 20 bytes), never message text.
void LogRefusal(LogLevel level, const Request& req, std::string_view nick, std::string_view rule) {
  CountLoginRefusal(rule);
  if (!LogEnabled(level)) return;
  std::string line = "refused a login";
  if (!nick.empty()) line += " of " + ClientField(nick);
  line += " from " + req.conn.PeerAddress() + ": " + std::string(rule);
  Log(level, line, req.conn.PeerAddress());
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
    if (!req.out.WriteShared(req.conn, SegmentBytes(segment), segment->lines)) return;
  }
}

LimitEvent& OfflineEntryLimit() {
  static LimitEvent event("MaxOfflineEntries", LogLevel::kInfo);
  return event;
}

}  // namespace

std::size_t KeepUserListBounded(TtblUsers& users, const SettingsSnapshot& settings,
                                std::string_view peerIP, bool measureLive, ReportFile* report) {
  std::lock_guard lock(users.mutex);
  const std::size_t maxEntries = settings.MaxOfflineEntries();
  const std::size_t entries = users.OfflineEntriesLocked();
  const std::size_t offlineBytes = users.OfflineListBytesLocked();
  const std::size_t liveBytes = measureLive ? users.UserListBytes() - offlineBytes : 0;
  const bool reported = report != nullptr && settings.SaveUsersListToFile();
  std::vector<UserRef> gone;
  const std::size_t removed =
      users.PruneOffline(maxEntries, kUserListBudgetBytes, liveBytes, reported ? &gone : nullptr);
  if (removed == 0) return 0;
  if (reported) {
    std::vector<std::string> nicks;
    for (const UserRef& entry : gone) {
      const auto any = [](const TUsersHistory&) { return true; };
      if (!users.FindNewestWithNick(entry->Nick.view(), any)) nicks.push_back(entry->Nick.str());
    }
    report->QueueUserRemovals(nicks);
  }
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

std::string_view DepartureText(Departure why) {
  switch (why) {
    case Departure::kClientClosed:
      return "the client closed the connection";
    case Departure::kServerClosed:
      return "the server closed the connection (a limit or a bad line)";
    case Departure::kBanSweep:
      return "closed by the ban sweep";
    case Departure::kStop:
      return "the server is stopping";
    case Departure::kNewLogin:
      return "the connection logged in again";
  }
  return "unknown";
}

void DepartLocked(TtblUsers& users, ReportFile& report, const SettingsSnapshot& settings,
                  TUsersHistory& record, TDateTime now, const LineSink& out, Departure why) {
  const TDateTime since = record.ConnectTime;
  record.DisconnectTime = now;
  record.ConnectTime = 0;
  users.Changed(record);
  SetStatus(users, report, settings, record, kStatusOffline);
  const std::string line = "016 " + record.Nick.str() + " 4\r\n";
  BroadcastLocked(users, out, line, Audience::kConnectedOthers, record.Nick.view());
  UserRef entry = MakeOfflineEntryCopy(record);
  SetStatus(users, report, settings, *entry, kStatusOffline);
  users.Append(std::move(entry));
  if (LogEnabled(LogLevel::kInfo)) {
    Log(LogLevel::kInfo,
        "left: " + ClientField(record.Nick.view()) + " from " + record.PeerIP.str() + " after " +
            Duration((now - since) * kSecondsPerDay) + " online, " + std::string(DepartureText(why)),
        record.PeerIP.view());
  }
}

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
  TtblUsers& users = place.users;

  // Logged in already: that nick leaves now, as at a close, so nobody keeps it online for ever;
  // the record is then as a new connection's. Only this thread writes its own nick.
  std::string previous;
  if (!me.Nick.empty()) {
    std::lock_guard lock(users.mutex);
    previous = me.Nick.str();
    DepartLocked(users, place.report, settings, me, place.now(), req.out, Departure::kNewLogin);
    me.Nick.clear();
    me.StatusMessage = std::string_view();
    users.Changed(me);
  }
  if (!previous.empty()) {
    KeepUserListBounded(users, settings, me.PeerIP.view(), false, &place.report);
  }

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
  std::lock_guard lock(users.mutex);
  // The nick the connection had is still its own for this test: asking for it again is asking
  // for a nick in use.
  if (nick.empty() || nick == previous || !users.IsNickFree(nick)) {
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
  CountLogin(LoginResult::kAccepted);
  BroadcastLocked(users, req.out, BuildUserDescriptionLine(me), Audience::kConnectedOthers,
                  me.Nick.view());
  req.Reply(NoticeLine(kSystemSender, *place.topic.Get()));
  KeepUserListBounded(users, settings, me.PeerIP.view(), /*measureLive=*/true, &place.report);
  SendUserList(users, req);
  LogArrival(me);
}

}  // namespace korvane
