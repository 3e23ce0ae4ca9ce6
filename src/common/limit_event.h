// The one logger and counter of a limit that fires (a cap reached, a safeguard taken, a client
// slowed or dropped). Each firing is counted, per event and per name; the log gets a few lines at
// most for it, then one per interval, each saying how often it fired and how many firings went
// unlogged since the last line, so a client that keeps meeting a limit cannot fill the log.
// Every line has one shape: "limit: <detail> (<name>, <n> so far[, <m> more since the last line])".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/log.h"
#include "common/mutex.h"
#include "common/tuning.h"

namespace korvane {

// How many lines a limit may log: `burst` at once, then one per `perLine`.
struct LimitLogBudget {
  int burst = 1;
  std::chrono::steady_clock::duration perLine = kLimitLogInterval;
};

class LimitEvent {
 public:
  // name: what fired, as the operator knows it (a setting's key). It must outlive the event.
  explicit LimitEvent(std::string_view name, LogLevel level = LogLevel::kWarning,
                      LimitLogBudget budget = {});
  ~LimitEvent();
  LimitEvent(const LimitEvent&) = delete;
  LimitEvent& operator=(const LimitEvent&) = delete;

  // Counts one firing. detail() (returning a std::string: what was refused, from which address;
  // never a user's text) is called only when a line goes out.
  template <typename Detail>
  void Fire(Detail&& detail) {
    const uint64_t total = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    uint64_t since = 0;
    if (!TakeLogTurn(since)) return;
    Write(std::forward<Detail>(detail)(), total, since);
  }

  // Firings of this event since it was made.
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  std::string_view name() const { return name_; }

 private:
  // True when this firing may log; since gets the firings that were not logged before it.
  bool TakeLogTurn(uint64_t& since);
  void Write(const std::string& detail, uint64_t total, uint64_t since) const;

  const std::string_view name_;
  const LogLevel level_;
  const LimitLogBudget budget_;
  std::atomic<uint64_t> count_{0};
  Mutex mutex_;  // leaf lock (docs/architecture.md): the line is written after it
  double lines_ GUARDED_BY(mutex_) = 0;  // lines it may log now
  bool primed_ GUARDED_BY(mutex_) = false;
  std::chrono::steady_clock::time_point at_ GUARDED_BY(mutex_){};
  uint64_t unlogged_ GUARDED_BY(mutex_) = 0;
};

// Firings of every event of that name that exists or existed in this process.
uint64_t LimitFiredCount(std::string_view name);

}  // namespace korvane
