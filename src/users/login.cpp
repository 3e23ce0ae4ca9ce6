#include "users/login.h"

#include <string>
#include <vector>

#include "config/access_rules.h"
#include "server/commands.h"
#include "users/status.h"
#include "users/user_lines.h"

namespace korvane {

namespace {

constexpr std::string_view kSystem = "System";
constexpr std::string_view kNickRefusedLine = "510\r\n";
// The user list goes out in writes of about this size: whole lines, far fewer system calls.
constexpr std::size_t kListChunkBytes = 64 * 1024;

bool InRange(std::string_view text, int32_t low, int32_t high) {
  const auto value = TryStrToInt(text);
  return value && *value >= low && *value <= high;
}

// Sends the one refusal line and closes; a failed send changes nothing.
void Refuse(Connection& conn, std::string_view line) {
  conn.Write(line);
  conn.Disconnect();
}

// A refusal once the nick is stored: with the nick emptied the record leaves no offline entry
// behind. Call with the lock held.
void RefuseStored(TUsersHistory& me, Connection& conn, std::string_view line) {
  me.Nick.clear();
  Refuse(conn, line);
}

// The latest true offline entry of this nick: no usable connection, status 4. A record whose
// connection is still around is never one, whatever its status. Call with the lock held.
UserRef FindTrueOfflineEntry(const TtblUsers& table, std::string_view nick) {
  const auto& records = table.RecordsLocked();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const TUsersHistory& r = **it;
    if (r.Nick == nick && r.Status.load() == 4 && !r.LiveConnection()) return *it;
  }
  return nullptr;
}

int32_t Number(std::string_view field) { return StrToInt(field); }

void StoreFields(ServerContext& ctx, TUsersHistory& me, Connection& conn,
                 const std::vector<std::string_view>& f) {
  me.Nick = f[0];
  me.ConnectTime = ctx.now();
  me.DisconnectTime = 0;
  me.PeerIP = conn.PeerAddress();
  me.LoginField1 = f[1];
  me.LoginField2 = f[2];
  me.LoginField3 = f[3];
  me.LoginField4 = f[4];
  me.ClientId = f[5];
  me.LoginField6 = Number(f[6]);
  me.LoginField7 = Number(f[7]);
  me.LoginField8 = f[8];
  me.LoginField9 = f[9];
  me.LoginField10 = f[10];
  me.LoginField11 = Number(f[11]);
  me.LoginField12 = Number(f[12]);
  me.LoginField13 = f[13];
  me.LoginField14 = f[14];
}

// Every record, last to first, each followed by its status message when it is in state 1 to 3.
void SendUserList(const TtblUsers& table, Connection& conn) {
  std::string chunk;
  chunk.reserve(kListChunkBytes + 1024);
  const auto& records = table.RecordsLocked();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const TUsersHistory& r = **it;
    Append113Line(chunk, r);
    const int32_t status = r.Status.load();
    if (status >= 1 && status <= 3 && !r.StatusMessage.empty()) {
      chunk.append(Build872Line(r.Nick.view(), r.StatusMessage.view()));
    }
    if (chunk.size() >= kListChunkBytes) {
      if (!conn.Write(chunk)) return;
      chunk.clear();
    }
  }
  if (!chunk.empty()) conn.Write(chunk);
}

}  // namespace

bool IsValidLoginLine(int code, std::string_view args) {
  if (code != 112) return true;
  if (CountChar(args, '|') != 16) return false;
  const auto f = SplitFields(args);
  if (f.size() < 16) return false;
  if (f[0].find(' ') != std::string_view::npos) return false;
  if (UpperAscii(f[0]).find("SYSTEM") != std::string::npos) return false;
  return TryStrToInt(f[6]) && InRange(f[7], 0, 2) && InRange(f[11], -1, 72) &&
         InRange(f[12], -1, 72) && InRange(f[15], 0, 3);
}

void OnLogin(Command& cmd) {
  ServerContext& ctx = cmd.ctx;
  TUsersHistory& me = *cmd.sender;
  Connection& conn = cmd.conn;

  if (!IsValidLoginLine(cmd.code, cmd.args)) {
    Refuse(conn, kVersionErrorLine);
    return;
  }
  if (ctx.settings.IPFiltering() && !IsIPAllowed(ctx.settings, conn.PeerAddress())) {
    Refuse(conn, NoticeLine(kSystem, ctx.settings.BadIPMessage()));
    return;
  }
  const auto fields = SplitFields(cmd.args);
  // Tested and looked up as it will be stored: a longer nick must not become a copy of an online
  // one, and a returning user's old entry goes whichever length the nick was sent with.
  const std::string_view nick = fields[0].substr(0, decltype(me.Nick)::kCapacity);

  // From the nick test to the status the lock stays held, so two logins of one nick cannot both
  // pass the test (the stored nick only counts as taken once the status is set). It is kept
  // through the announcement and the list too, so no broadcast lands in the middle of them.
  auto lock = ctx.UsersTable.Acquire();
  if (nick.empty() || !ctx.UsersTable.IsNickFree(nick)) {
    me.Nick.clear();
    Refuse(conn, kNickRefusedLine);
    return;
  }
  if (UserRef old = FindTrueOfflineEntry(ctx.UsersTable, nick)) {
    ctx.UsersTable.Remove(old.get());
  }
  StoreFields(ctx, me, conn, fields);

  const AccessSubject who{me.Nick.view(), me.ClientId.view(), me.PeerIP.view()};
  if (IsBanned(ctx.settings, who)) {
    RefuseStored(me, conn, NoticeLine(kSystem, ctx.settings.BanMessage()));
    return;
  }
  // The stored nick is at most 20 characters by construction.
  if (me.Nick.view().find('#') != std::string_view::npos || me.Nick.empty() ||
      UpperAscii(me.Nick.view()) == "SYSTEM") {
    RefuseStored(me, conn, kNickRefusedLine);
    return;
  }
  if (ctx.settings.NickFiltering() && !IsNickAllowed(ctx.settings, who)) {
    RefuseStored(me, conn, NoticeLine(kSystem, ctx.settings.BadNickMessage()));
    return;
  }
  SetStatus(ctx, me, Number(fields[15]));  // a failed report write ends the command here
  conn.Write("212\r\n");

  const std::string announcement = Build113Line(me);
  for (const UserRef& other : ctx.UsersTable.RecordsLocked()) {
    if (other->Nick == me.Nick.view()) continue;
    auto otherConn = other->LiveConnection();
    if (otherConn && otherConn->Connected()) otherConn->Write(announcement);
  }
  conn.Write(NoticeLine(kSystem, *ctx.ServerTopic.Get()));
  SendUserList(ctx.UsersTable, conn);
}

}  // namespace korvane
