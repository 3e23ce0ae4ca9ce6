// The four timed workers: ping and ban sweep, stored-message delivery, stored-message expiry, and
// the channel-expiration worker that ends at once; and the worker that hands a user who has just
// logged in what is already due (DeliverOnLogin).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "app/server_context.h"
#include "common/minute_ticker.h"

namespace korvane {

// The server's clock (ctx.now) and a real pause that a stop request ends at once.
class ServerWorkerClock : public RealWorkerClock {
 public:
  explicit ServerWorkerClock(ServerContext& ctx) : RealWorkerClock(ctx.now) {}
};

class Workers {
 public:
  explicit Workers(ServerContext& ctx);
  Workers(ServerContext& ctx, std::shared_ptr<WorkerClock> clock);
  ~Workers();  // stops them
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  // Starts the four workers 10 ms apart. Throws when a thread cannot be started.
  void Start();
  // Stops them one by one, in start order.
  void Stop();

  // For the health check: runs begun and ended by each timed worker (ping, delivery, expiry), and
  // whether it is between runs now.
  struct Beat {
    std::atomic<uint64_t> turns{0};
    std::atomic<bool> running{false};
  };
  static constexpr std::size_t kTimedWorkers = 3;
  const Beat& beat(std::size_t worker) const { return beats_[worker]; }

 private:
  ServerContext& ctx_;
  std::shared_ptr<WorkerClock> clock_;
  // ping, delivery, expiry, channel expiration, then the deliveries right after a login
  std::array<std::jthread, 5> threads_;
  std::array<Beat, kTimedWorkers> beats_;
};

}  // namespace korvane
