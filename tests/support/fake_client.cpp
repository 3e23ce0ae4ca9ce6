#include "support/fake_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "support/sockets.h"

namespace korvane::testing {

std::string FakeUser::Output() { return ReadNow(peerFd); }

std::vector<std::string> FakeUser::Lines() {
  std::vector<std::string> lines;
  const std::string out = Output();
  std::size_t start = 0;
  for (;;) {
    const auto pos = out.find("\r\n", start);
    if (pos == std::string::npos) break;
    // Each line keeps its ending: "a\r\nb" gives "a\r\n" here and "b" as the tail below.
    lines.push_back(out.substr(start, pos + 2 - start));
    start = pos + 2;
  }
  if (start < out.size()) lines.push_back(out.substr(start));  // a torn tail shows up in asserts
  return lines;
}

ServerFixture::ServerFixture(std::string_view config) {
  // The file is written first so that it exists by the time the context is given its path.
  if (!config.empty()) WriteConfig(config);
  ctx_ = std::make_unique<ServerContext>(dir_.path(), dir_.path() + "/korvaneServer.conf");
}

ServerFixture::~ServerFixture() {
  for (auto& user : users_) {
    if (user->peerFd >= 0) ::close(user->peerFd);
  }
}

void ServerFixture::WriteConfig(std::string_view text) {
  dir_.WriteFile("korvaneServer.conf", text);
  // In force before the test goes on: what runs off a command line (a disconnect) does not wait.
  if (ctx_) ctx_->settings.Snapshot();
}

FakeUser& ServerFixture::Connect(std::string_view peerIP) {
  // Big buffers so a test's output never backs up into the pending queue unnoticed.
  const SocketPair fds = MakeSocketPair(4 << 20);
  auto user = std::make_unique<FakeUser>();
  user->conn = std::make_shared<Connection>(fds.first, std::string(peerIP));
  user->peerFd = fds.second;
  HandleConnect(*ctx_, *user->conn);
  user->record = RecordOf(*user->conn);
  // Users are held by pointer, so references returned earlier stay valid when the vector grows.
  users_.push_back(std::move(user));
  return *users_.back();
}

FakeUser& ServerFixture::Online(std::string_view nick, int status, std::string_view clientId,
                                std::string_view peerIP) {
  FakeUser& user = Connect(peerIP);
  // The lock covers the field changes and Changed() together, so no other holder of the mutex sees
  // a half-made user.
  std::lock_guard lock(ctx_->UsersTable.mutex);
  user.record->Nick = nick;
  user.record->ClientId = clientId;
  user.record->Status = status;
  ctx_->UsersTable.Changed(*user.record);
  return user;
}

bool ServerFixture::Send(FakeUser& user, std::string_view line) {
  try {
    ReadCommand(*ctx_, *user.conn, RecordOf(*user.conn), line);
    return true;
  } catch (...) {
    user.conn->Disconnect();
    return false;
  }
}

void ServerFixture::Disconnect(FakeUser& user) {
  // peerFd stays open, so a test can still read the output left after the disconnect.
  user.conn->Disconnect();
  HandleDisconnect(*ctx_, *user.conn);
}

void ServerFixture::DrainAll() {
  for (auto& user : users_) user->Output();
}

}  // namespace korvane::testing
