// The operator's window at run time: the HTTP listener (libmicrohttpd, on threads of its own), the
// ticker that keeps the history and the health picture, and the systemd watchdog.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "admin/admin_settings.h"
#include "admin/admin_view.h"
#include "admin/api.h"
#include "admin/history.h"
#include "admin/token.h"

namespace korvane::admin {

// What the listener allows itself, whoever its clients are.
constexpr unsigned kMaxAdminConnections = 64;
constexpr std::chrono::seconds kRequestDeadline{10};

struct AdminRuntime {
  std::string version;
  std::string uiDir;  // the dashboard's files, "" for none
  // The watchdog's interval (WATCHDOG_USEC); WATCHDOG=1 goes out every half of it while healthy.
  std::optional<std::chrono::microseconds> watchdog;
  // A loop or worker that has not come round for this long is stuck (tests shorten it).
  std::chrono::steady_clock::duration healthStale = kHealthStale;
};

// The watchdog interval systemd asks for (WATCHDOG_USEC, for this process when WATCHDOG_PID is
// set), or nullopt.
std::optional<std::chrono::microseconds> WatchdogFromEnvironment();

// Where the dashboard's files are: "admin-ui" beside the running executable.
std::string DefaultUiDir();

class HttpListener;

class AdminServer {
 public:
  // Binds AdminListen when it is set (throws std::runtime_error naming it when it cannot), then
  // starts the ticker.
  AdminServer(AdminView& view, const AdminSettings& settings, AdminRuntime runtime);
  ~AdminServer();  // the ticker first, then the listener
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // The listener's port (0 without one).
  int BoundPort() const;

 private:
  void Tick(std::stop_token stop);

  AdminView& view_;
  AdminRuntime runtime_;
  std::unique_ptr<TokenFile> token_;
  History history_;
  HealthTracker health_{runtime_.healthStale};
  std::unique_ptr<AdminApi> api_;
  std::unique_ptr<HttpListener> listener_;
  std::jthread ticker_;
};

}  // namespace korvane::admin
