// The timed workers: ping and ban sweep, stored-message delivery, stored-message expiry, and the
// channel-expiration worker that ends at once.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "common/datetime.h"

namespace korvane {

struct ServerContext;

// Where the workers take the time from and how they pause between turns, so tests can run a day
// of turns in milliseconds.
class WorkerClock {
 public:
  virtual ~WorkerClock() = default;
  virtual TDateTime Now() = 0;
  // Pauses for the duration; returns early once stop is requested.
  virtual void SleepFor(std::chrono::milliseconds duration, std::stop_token stop) = 0;
};

// The server's clock (ctx.now) and a real pause that a stop request ends at once.
class ServerWorkerClock : public WorkerClock {
 public:
  explicit ServerWorkerClock(ServerContext& ctx) : ctx_(ctx) {}
  TDateTime Now() override;
  void SleepFor(std::chrono::milliseconds duration, std::stop_token stop) override;

 private:
  ServerContext& ctx_;
};

// One run of each worker. A run that meets a fault of one connection closes that connection and
// goes on; a configuration or report-file error ends the run with an exception.
void PingRun(ServerContext& ctx);      // keep-alive, offline marking, ban sweep
void DeliveryRun(ServerContext& ctx);  // due stored messages to their recipients
void ExpiryRun(ServerContext& ctx);    // expired stored messages out

// The once-a-minute schedule: a run is due when the time of day, to the second, equals NextRun's;
// when a turn finds the clock already past NextRun, that run is skipped.
class MinuteTicker {
 public:
  // NextRun starts one minute after clock.Now().
  MinuteTicker(WorkerClock& clock, std::function<void()> run);
  // One turn at `now`, without the pause. True when the run was due and was made (an exception
  // from the run is swallowed: the next run is still due a minute later).
  bool Turn(TDateTime now);
  TDateTime NextRun() const { return nextRun_; }

 private:
  WorkerClock& clock_;
  std::function<void()> run_;
  TDateTime nextRun_;
};

constexpr std::chrono::milliseconds kWorkerTurnPause{1000};

// The workers' loop: a turn, then a pause of kWorkerTurnPause, until stop is requested.
void RunMinuteLoop(WorkerClock& clock, std::stop_token stop, std::function<void()> run);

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

 private:
  ServerContext& ctx_;
  std::shared_ptr<WorkerClock> clock_;
  // ping, delivery, expiry, channel expiration
  std::array<std::jthread, 4> threads_;
};

}  // namespace korvane
