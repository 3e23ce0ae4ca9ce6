/*
 * Runs the background work on five threads: three repeat a run under RunMinuteLoop, one ends at
 * once, and one delivers to the nicks taken from ctx.loginDeliveries. The timed three share one
 * clock, and each marks its runs in its own Beat.
 */
#include "app/workers.h"

#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include "common/log.h"

namespace korvane {

namespace {
constexpr std::chrono::milliseconds kStartPause{10};
}  // namespace

Workers::Workers(ServerContext& ctx) : Workers(ctx, std::make_shared<ServerWorkerClock>(ctx)) {}

Workers::Workers(ServerContext& ctx, std::shared_ptr<WorkerClock> clock)
    : ctx_(ctx), clock_(std::move(clock)) {}

// Joins before any member goes: beats_ is destroyed ahead of threads_, and the loops still write
// to it.
Workers::~Workers() { Stop(); }

void Workers::Start() {
  const std::array<std::function<void()>, 3> runs = {
      [this] { PingRun(ctx_); }, [this] { DeliveryRun(ctx_); }, [this] { ExpiryRun(ctx_); }};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    threads_[i] = std::jthread([clock = clock_, run = runs[i], &beat = beats_[i]](std::stop_token stop) {
      RunMinuteLoop(*clock, stop, [&] {
        // Between runs it sleeps, however long; a run that does not end shows as stuck.
        struct Running {
          Beat& beat;
          explicit Running(Beat& b) : beat(b) {
            beat.running.store(true);
            // Counted at both ends, so turns is odd during a run: 0, 1 while the first runs, 2
            // after it.
            beat.turns.fetch_add(1);
          }
          ~Running() {
            beat.turns.fetch_add(1);
            beat.running.store(false);
          }
        } running(beat);
        run();
      });
    });
    std::this_thread::sleep_for(kStartPause);
  }
  // Channels never expire: this worker ends as soon as it starts.
  threads_[3] = std::jthread([] {});
  std::this_thread::sleep_for(kStartPause);
  threads_[4] = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      for (const std::string& nick : ctx_.loginDeliveries.Take(stop)) {
        // Caught per nick, so one failed delivery does not cost the others taken with it theirs.
        try {
          DeliverDueTo(ctx_, nick);
        } catch (const std::exception& e) {
          LogCaughtError("stored messages: a delivery after a login failed", e.what());
        }
      }
    }
  });
}

void Workers::Stop() {
  for (std::jthread& thread : threads_) {
    // Skips threads not started or already joined, so Stop can be called again.
    if (!thread.joinable()) continue;
    thread.request_stop();
    thread.join();
  }
}

}  // namespace korvane
