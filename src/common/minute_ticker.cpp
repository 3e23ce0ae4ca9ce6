/*
 * Runs a job about once a minute by polling a clock, and keeps going when the job throws.
 * RunMinuteLoop calls Turn and then pauses, until stop is requested; Turn compares the time with
 * nextRun_ and moves it on.
 */
#include "common/minute_ticker.h"

#include <exception>

#include "common/log.h"

#include <condition_variable>
#include <mutex>

namespace korvane {

namespace {
constexpr double kMinuteSeconds = 60;
}  // namespace

void RealWorkerClock::SleepFor(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wakeup;
  std::unique_lock lock(mutex);
  // The predicate is always false, so only the timeout or a stop request ends the wait.
  wakeup.wait_for(lock, stop, duration, [] { return false; });
}

MinuteTicker::MinuteTicker(WorkerClock& clock, std::function<void()> run)
    : clock_(clock), run_(std::move(run)), nextRun_(AddSeconds(clock.Now(), kMinuteSeconds)) {}

bool MinuteTicker::Turn(TDateTime now) {
  bool ran = false;
  if (FormatTime(now) == FormatTime(nextRun_)) {
    try {
      run_();
    } catch (const std::exception& e) {
      // The run is over; the worker goes on and runs again at its next minute.
      LogCaughtError("a minute run failed", e.what());
    } catch (...) {
      LogCaughtError("a minute run failed", "unknown error");
    }
    // Counted from the end of the run: one that starts at 12:01:00 and takes 5 s is next due at
    // 12:02:05.
    nextRun_ = AddSeconds(clock_.Now(), kMinuteSeconds);
    ran = true;
  }
  // If nextRun_ is 12:01:00 and the turn comes at 12:01:02, nothing runs and the next is due at
  // 12:02:02.
  if (now > nextRun_) nextRun_ = AddSeconds(now, kMinuteSeconds);
  return ran;
}

void RunMinuteLoop(WorkerClock& clock, std::stop_token stop, std::function<void()> run) {
  MinuteTicker ticker(clock, std::move(run));
  while (!stop.stop_requested()) {
    try {
      ticker.Turn(clock.Now());
    } catch (const std::exception& e) {
      // A worker never ends on an error; the next turn tries again.
      LogCaughtError("a worker turn failed", e.what());
    } catch (...) {
      LogCaughtError("a worker turn failed", "unknown error");
    }
    clock.SleepFor(kWorkerTurnPause, stop);
  }
}

}  // namespace korvane
