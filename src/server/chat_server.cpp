#include "server/chat_server.h"

#include <algorithm>
#include <thread>

#include "server/command_reader.h"
#include "users/status.h"

namespace korvane {

int DefaultLoopCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(cores, 1u, 4u));
}

TKorvaneSocket::TKorvaneSocket(std::string appDir, std::string configPath, Clock clock)
    : ctx_(std::make_unique<ServerContext>(std::move(appDir), std::move(configPath),
                                           std::move(clock))) {
  // Start-up-only settings are read here, once.
  const std::string address = ctx_->settings.ListeningInterface();
  const int port = ctx_->settings.Port();
  tcp_ = std::make_unique<TcpServer>(*this, DefaultLoopCount());
  tcp_->Activate(address, port);
  workers_ = std::make_unique<Workers>(*ctx_);
  workers_->Start();
}

TKorvaneSocket::~TKorvaneSocket() {
  tcp_->Deactivate();
  workers_->Stop();
}

void TKorvaneSocket::OnConnect(Connection& conn) { HandleConnect(*ctx_, conn); }

void TKorvaneSocket::OnLine(Connection& conn, std::string_view line) {
  ReadCommand(*ctx_, conn, conn.record, line);
}

void TKorvaneSocket::OnDisconnect(Connection& conn) { HandleDisconnect(*ctx_, conn); }

void HandleConnect(ServerContext& ctx, Connection& conn) {
  auto record = std::make_shared<TUsersHistory>();
  record->PeerIP = conn.PeerAddress();
  record->ConnectTime = ctx.now();
  record->Connection = conn.shared_from_this();
  SetStatus(ctx, *record, 4);  // no nick yet, so no report line
  conn.record = record;
  ctx.UsersTable.Append(std::move(record));
}

void HandleDisconnect(ServerContext& ctx, Connection& conn) {
  UserRef record = std::move(conn.record);  // empties the data slot
  if (!record) return;
  // One hold of the lock from the status change to the offline entry: once the status reads 4
  // the nick counts as free, and a login of it in between would find neither an online record
  // nor the offline entry still to come, leaving two entries for the nick after it leaves.
  auto lock = ctx.UsersTable.Acquire();
  record->DisconnectTime = ctx.now();
  record->ConnectTime = 0;
  // A failed report write must not keep the record in the table: go on regardless.
  try {
    SetStatus(ctx, *record, 4);
  } catch (...) {
  }
  if (record->Nick.empty()) {
    ctx.UsersTable.Remove(record.get());
    return;
  }
  std::string line = "016 " + record->Nick.str() + " 4\r\n";
  const auto& records = ctx.UsersTable.RecordsLocked();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const TUsersHistory& other = **it;
    if (other.Nick == record->Nick.view()) continue;
    auto otherConn = other.LiveConnection();
    if (!otherConn || !otherConn->Connected()) continue;
    otherConn->Write(line);  // a failed write closes that recipient only
  }
  ctx.UsersTable.Remove(record.get());
  UserRef entry = MakeOfflineEntryCopy(*record);
  try {
    SetStatus(ctx, *entry, 4);
  } catch (...) {
  }
  ctx.UsersTable.Append(std::move(entry));
}

}  // namespace korvane
