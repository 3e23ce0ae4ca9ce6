// The chat server object: builds the service up in a fixed order and takes it down again.
#pragma once

#include <memory>
#include <string>

#include "app/admin_view.h"
#include "app/server_context.h"
#include "app/workers.h"
#include "net/tcp_server.h"

namespace korvane {

class TKorvaneSocket : public ConnectionHandlers, public LimitsPolicy {
 public:
  // Sets the topic, creates the registries (opening the stored-messages file when one is set),
  // binds and listens, then starts the workers. Throws when the file cannot be opened (naming
  // it), listening fails or a worker cannot be started.
  TKorvaneSocket(std::string appDir, std::string configPath, Clock clock = NowLocal);
  // Closes every connection (their disconnect handlers run), then stops the workers.
  ~TKorvaneSocket() override;

  ServerContext& context() { return *ctx_; }
  int BoundPort() const { return tcp_->BoundPort(); }
  NetLimiter& limiter() { return tcp_->limiter(); }
  // What the operator's window reads (app/chat_admin_view.cpp).
  TcpServer& tcp() { return *tcp_; }
  Workers& workers() { return *workers_; }
  // The admin listener's port, 0 without one.
  int AdminPort() const { return admin_ ? admin_->BoundPort() : 0; }

  void OnConnect(Connection& conn, const LineSink& out) override;
  void OnLine(Connection& conn, std::string_view line, const LineSink& out) override;
  void OnDisconnect(Connection& conn, const LineSink& out) override;

  // The limits from the configuration as it is now (the network asks at most once a second).
  NetLimits Limits() override;
  bool AddressLimited(std::string_view address) override;

 private:
  std::unique_ptr<ServerContext> ctx_;
  std::unique_ptr<TcpServer> tcp_;
  std::unique_ptr<Workers> workers_;
  std::unique_ptr<AdminWindow> admin_;  // last up, first down
};

// The user's record, kept in the connection's data slot (as a UserRef), or null.
const UserRef& RecordOf(const Connection& conn);

// The connect and disconnect handlers, apart from the network so tests can drive them.
void HandleConnect(ServerContext& ctx, Connection& conn);
void HandleDisconnect(ServerContext& ctx, Connection& conn, const LineSink& out);
void HandleDisconnect(ServerContext& ctx, Connection& conn);  // lines written at once

// ShutdownMessage, when set, as a 128 System notice to every logged-in user (at the stop).
void SendShutdownMessage(ServerContext& ctx);

// The network's limits as the settings give them.
NetLimits LimitsFrom(const SettingsSnapshot& settings);

// Event loops for this process: one per core it may run on, a handful at most.
int DefaultLoopCount();

}  // namespace korvane
