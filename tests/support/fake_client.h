// Commands and handlers driven without a listener: each fake user is a Connection over one end of
// a socket pair, and the test reads what the server wrote from the other end.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat_server.h"
#include "app/command_table.h"
#include "app/server_context.h"
#include "support/temp_dir.h"

namespace korvane::testing {

struct FakeUser {
  std::shared_ptr<Connection> conn;
  UserRef record;
  int peerFd = -1;

  // Everything the server has written so far (non-blocking).
  std::string Output();
  // Output() cut into CR LF lines (each with its CR LF).
  std::vector<std::string> Lines();
  // True once the server asked this connection to end.
  bool Closed() const { return !conn->Connected(); }
};

class ServerFixture {
 public:
  // config is the text of korvaneServer.conf ("" writes no file).
  explicit ServerFixture(std::string_view config = "");
  ~ServerFixture();

  ServerContext& ctx() { return *ctx_; }
  const TempDir& dir() const { return dir_; }
  void WriteConfig(std::string_view text);
  // The report file's path, once every change queued so far has been written (or has failed).
  std::string ReportPath() {
    ctx_->report.Flush();
    return dir_.path() + "/ServerReport.txt";
  }

  // A new connection through the connect handler.
  FakeUser& Connect(std::string_view peerIP = "127.0.0.1");
  // A connected record made online directly (no login command): nick, status, client id.
  FakeUser& Online(std::string_view nick, int status = 0, std::string_view clientId = "",
                   std::string_view peerIP = "127.0.0.1");
  // Runs one client line through the command reader as the loop would (a throw ends the
  // connection). Returns false when the command failed.
  bool Send(FakeUser& user, std::string_view line);
  // Runs the disconnect handler.
  void Disconnect(FakeUser& user);

  // Drains every user's output.
  void DrainAll();

 private:
  TempDir dir_;
  std::unique_ptr<ServerContext> ctx_;
  std::vector<std::unique_ptr<FakeUser>> users_;
};

}  // namespace korvane::testing
