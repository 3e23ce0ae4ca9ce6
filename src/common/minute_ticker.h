// The once-a-minute schedule of the timed workers, with the clock taken from outside so tests can
// run a day of turns in milliseconds.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "common/datetime.h"

namespace korvane {

// Where the workers take the time from and how they pause between turns.
class WorkerClock {
 public:
  virtual ~WorkerClock() = default;
  virtual TDateTime Now() = 0;
  // Pauses for the duration; returns early once stop is requested.
  virtual void SleepFor(std::chrono::milliseconds duration, std::stop_token stop) = 0;
};

// A given clock and a real pause that a stop request ends at once.
class RealWorkerClock : public WorkerClock {
 public:
  explicit RealWorkerClock(Clock now) : now_(std::move(now)) {}
  TDateTime Now() override { return now_(); }
  void SleepFor(std::chrono::milliseconds duration, std::stop_token stop) override;

 private:
  Clock now_;
};

// A run is due when the time of day, to the second, equals NextRun's; when a turn finds the clock
// already past NextRun, that run is skipped.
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

}  // namespace korvane
