// The timed workers: ping and ban sweep, stored-message delivery, stored-message expiry, and the
// channel-expiration worker that ends at once.
#pragma once

#include <memory>

namespace korvane {

struct ServerContext;

class Workers {
 public:
  explicit Workers(ServerContext& ctx);
  ~Workers();  // stops them
  // Starts the four workers 10 ms apart. Throws when a thread cannot be started.
  void Start();
  // Stops them one by one, in start order.
  void Stop();

 private:
  ServerContext& ctx_;
};

}  // namespace korvane
