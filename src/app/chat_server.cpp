#include "app/chat_server.h"

#include <sched.h>

#include <algorithm>
#include <functional>
#include <exception>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/command_table.h"
#include "app/tuning.h"
#include "common/log.h"
#include "common/table_mutex.h"
#include "common/thread_counts.h"
#include "config/access_rules.h"
#include "stored/stored_writer.h"
#include "users/broadcast.h"
#include "users/login.h"
#include "users/status.h"
#include "users/user_lines.h"

namespace korvane {

int DefaultLoopCount() {
  // The cores this process may run on (taskset, a cgroup's cpuset), not all the host has: more
  // loops than cores only take turns.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int cores = 0;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) cores = CPU_COUNT(&allowed);
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, kMostEventLoops);
}

namespace {

// Logs, once for each change, that a start-up setting edited in the running server's file waits
// for the next start. Runs on the settings reader's thread only.
std::function<void(const SettingsSnapshot&)> StartUpChangeNotes(const SettingsSnapshot& atStart) {
  std::vector<std::pair<SettingKey, std::string>> inForce;  // (key, value as the start read it)
  for (const SettingInfo& info : kSettingTable) {
    if (info.read == SettingRead::kStartUp) inForce.emplace_back(info.id, atStart.Shown(info.id));
  }
  std::vector<std::string> lastSeen;
  for (const auto& setting : inForce) lastSeen.push_back(setting.second);
  return [inForce = std::move(inForce), lastSeen = std::move(lastSeen)](
             const SettingsSnapshot& now) mutable {
    for (std::size_t i = 0; i < inForce.size(); ++i) {
      const auto& [key, started] = inForce[i];
      std::string value = now.Shown(key);
      if (value == lastSeen[i]) continue;
      lastSeen[i] = value;
      if (value == started) continue;  // back to what is in force: nothing waits
      constexpr std::size_t kShownBytes = 200;
      auto shown = [](const std::string& text) {
        return text.empty() ? std::string("(empty)") : text.substr(0, kShownBytes);
      };
      Log(LogLevel::kInfo, "configuration: " + std::string(InfoOf(key).key) + " is now " +
                               shown(value) + " in the file; it takes effect at the next start (" +
                               shown(started) + " stays in force)");
    }
  };
}

}  // namespace

TKorvaneSocket::TKorvaneSocket(std::string appDir, std::string configPath, Clock clock)
    : ctx_(std::make_unique<ServerContext>(std::move(appDir), std::move(configPath),
                                           std::move(clock))) {
  // From here on every version of the file is checked, and what it ignores is logged.
  ctx_->settings.LogProblems();
  // Start-up-only settings are read here, once.
  const SettingsSnapshot atStart = ctx_->settings.Snapshot();
  const std::string address = atStart.ListeningInterface();
  const int port = atStart.Port();
  ctx_->settings.OnNewVersion(StartUpChangeNotes(atStart));
  OpenStoredMessages(*ctx_);  // before the first connection can store or list
  tcp_ = std::make_unique<TcpServer>(*this, DefaultLoopCount(), this);
  try {
    tcp_->Activate(address, port);
  } catch (const std::system_error& e) {  // a loop thread that could not start
    throw std::runtime_error(std::string("cannot start the event loops: ") + e.what());
  }
  workers_ = std::make_unique<Workers>(*ctx_);
  try {
    workers_->Start();
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("cannot start the workers: ") + e.what());
  }
  try {
    admin_ = StartAdminWindow(*this);
  } catch (...) {
    // The chat side is up already: it goes down in order before the error is passed on.
    tcp_->Deactivate();
    workers_->Stop();
    throw;
  }
}

TKorvaneSocket::~TKorvaneSocket() {
  admin_.reset();  // nothing reads the registries from here on
  SendShutdownMessage(*ctx_);  // queued before the connections close, which sends what is queued
  // No line held for an edit is resumed once the loops may be going.
  ctx_->settings.Stop();
  tcp_->Deactivate();
  // Every 468 that held its connection is let go while the loops still exist.
  if (StoredWriter* writer = ctx_->storedMessages.writer()) writer->Flush();
  workers_->Stop();
}

void SendShutdownMessage(ServerContext& ctx) {
  std::string text;
  try {
    text = ctx.settings.Current().ShutdownMessage();
  } catch (const std::exception& e) {
    LogCaughtError("the shutdown message", e.what());
    return;
  }
  if (text.empty()) return;
  std::vector<std::shared_ptr<Connection>> conns;
  {
    SharedTableLock lock(ctx.UsersTable.mutex);
    for (const UserRef& record : ctx.UsersTable.RecordsLocked()) {
      if (!record->Online() || record->Nick.empty()) continue;
      if (auto conn = record->LiveConnection()) conns.push_back(std::move(conn));
    }
  }
  const std::string line = NoticeLine(kSystemSender, text);
  std::size_t sent = 0;
  for (const auto& conn : conns) sent += conn->Write(line) ? 1 : 0;
  Log(LogLevel::kInfo, "stopping: the shutdown message went to " + std::to_string(sent) + " user(s)");
}

void TKorvaneSocket::OnConnect(Connection& conn, const LineSink&) { HandleConnect(*ctx_, conn); }

void TKorvaneSocket::OnLine(Connection& conn, std::string_view line, const LineSink& out) {
  const UserRef& record = RecordOf(conn);
  ReadCommand(*ctx_, conn, record, line, out);
  // Only this thread writes the nick; a login that is refused ends the connection anyway.
  if (!conn.LoggedIn() && record && !record->Nick.empty()) conn.MarkLoggedIn();
}

void TKorvaneSocket::OnDisconnect(Connection& conn, const LineSink& out) {
  HandleDisconnect(*ctx_, conn, out);
}

NetLimits TKorvaneSocket::Limits() { return LimitsFrom(ctx_->settings.Current()); }

bool TKorvaneSocket::AddressLimited(std::string_view address) {
  return !IsExemptFromAddressLimit(ctx_->settings.Current(), address);
}

NetLimits LimitsFrom(const SettingsSnapshot& settings) {
  NetLimits limits;
  limits.loginTimeout = std::chrono::seconds(std::max(settings.LoginTimeout(), 0));
  limits.maxConnectionsPerAddress = std::max(settings.MaxConnectionsPerAddress(), 0);
  limits.commandRate = std::max(settings.CommandRate(), 0);
  limits.commandBurst = std::max(settings.CommandBurst(), 1);
  limits.maxQueuedOutput = static_cast<std::size_t>(std::max(settings.MaxQueuedOutput(), 0)) << 20;
  return limits;
}

const UserRef& RecordOf(const Connection& conn) {
  static const UserRef kNone;
  // Only the chat fills the slot, and only with a UserRef.
  const UserRef* record = conn.data.Get<UserRef>();
  return record != nullptr ? *record : kNone;
}

void HandleConnect(ServerContext& ctx, Connection& conn) {
  auto record = MakeRecord();
  record->PeerIP = conn.PeerAddress();
  record->ConnectTime = ctx.now();
  record->Peer = PeerHandle(conn);
  record->Status.store(kStatusOffline);  // as SetStatus, with no nick yet there is no report line
  conn.data.Emplace<UserRef>(record);
  ctx.UsersTable.Append(std::move(record));
  ThreadCounts::Add(count_slot::kConnectionAccepted);
}

namespace {

// The server ends a logged-in connection only for the stop, the ban sweep, a limit or a line it
// cannot take. Once either side has closed, the loop reads no more, so the first close is the one
// seen here. (Not the hang-up flag: the server's own shutdown raises it too.)
Departure DepartureOf(const Connection& conn, const SettingsSnapshot& settings,
                      const TUsersHistory& record) {
  if (conn.StopRequested()) return Departure::kStop;
  if (conn.PeerClosed()) return Departure::kClientClosed;
  if (IsBanned(settings, {record.Nick.view(), record.ClientId.view(), record.PeerIP.view()})) {
    return Departure::kBanSweep;
  }
  return Departure::kServerClosed;
}

// By who ended it (count_slot::kConnectionClosed): the client, the server, the ban rule, the stop.
void CountClose(const Connection& conn, std::optional<Departure> departure) {
  std::size_t reason = 1;
  if (conn.StopRequested()) {
    reason = 3;
  } else if (conn.PeerClosed()) {
    reason = 0;
  } else if (departure == Departure::kBanSweep) {
    reason = 2;
  }
  ThreadCounts::Add(count_slot::kConnectionClosed + reason);
}

}  // namespace

void HandleDisconnect(ServerContext& ctx, Connection& conn) {
  LineSink out;  // each line at once
  HandleDisconnect(ctx, conn, out);
}

void HandleDisconnect(ServerContext& ctx, Connection& conn, const LineSink& out) {
  ctx.settings.Released(&conn);  // a mark for a line it will not send again
  ctx.storedMessages.ConnectionEnded(&conn);  // its share of stored messages ends with it
  UserRef* slot = conn.data.Get<UserRef>();
  if (slot == nullptr || !*slot) return;
  UserRef record = std::move(*slot);  // empties the data slot
  // Only a user who logged in has a report line, so only then is the configuration read. One that
  // cannot be read must not keep the record in the table: the report then gets no line, and the
  // rest goes on.
  static const SettingsSnapshot kNoSettings(std::make_shared<const IniFile>());
  std::optional<SettingsSnapshot> read;
  if (!record->Nick.empty()) {  // only this thread writes its own nick
    try {
      read.emplace(ctx.settings.Current());
    } catch (const std::exception& e) {
      LogCaughtError("disconnect of " + conn.PeerAddress() + " without the report line", e.what());
    }
  }
  const SettingsSnapshot& settings = read ? *read : kNoSettings;
  // One hold of the lock from the status change to the offline entry: once the status reads 4
  // the nick counts as free, and a login of it in between would find neither an online record
  // nor the offline entry still to come, leaving two entries for the nick after it leaves.
  const std::optional<Departure> departure =
      record->Nick.empty() ? std::nullopt
                           : std::optional<Departure>(DepartureOf(conn, settings, *record));
  CountClose(conn, departure);
  std::lock_guard lock(ctx.UsersTable.mutex);
  if (record->Nick.empty()) {
    record->DisconnectTime = ctx.now();
    record->ConnectTime = 0;
    ctx.UsersTable.Changed(*record);
    SetStatus(ctx.UsersTable, ctx.report, settings, *record, kStatusOffline);
    ctx.UsersTable.Remove(record.get());
    return;
  }
  DepartLocked(ctx.UsersTable, ctx.report, settings, *record, ctx.now(), out, *departure);
  ctx.UsersTable.Remove(record.get());
  KeepUserListBounded(ctx.UsersTable, settings, record->PeerIP.view(), /*measureLive=*/false,
                      &ctx.report);
}

}  // namespace korvane
