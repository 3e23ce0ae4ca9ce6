// The operator's window over this server: the admin listener, its view of the registries and the
// systemd watchdog (admin/).
#pragma once

#include <memory>

namespace korvane {

class TKorvaneSocket;

// Held by the chat server while it runs; destroyed before anything it reads.
class AdminWindow {
 public:
  virtual ~AdminWindow() = default;
  virtual int BoundPort() const = 0;
};

// Null when neither AdminListen is set nor systemd asks for a watchdog: the server then runs as it
// would without this. Throws std::runtime_error when the listener cannot bind.
std::unique_ptr<AdminWindow> StartAdminWindow(TKorvaneSocket& server);

}  // namespace korvane
