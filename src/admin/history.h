// The last hour in 10-second samples, in memory and of a fixed size.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/mutex.h"

namespace korvane::admin {

constexpr std::chrono::seconds kHistoryInterval{10};
constexpr std::size_t kHistorySamples = 360;  // an hour

// What one sample keeps: two gauges and, from the counters, rates over the interval before it.
struct HistorySample {
  int64_t unixSeconds = 0;
  uint64_t connections = 0;
  uint64_t usersOnline = 0;
  double linesSentPerSecond = 0;
  double commandsPerSecond = 0;
  double loginsPerMinute = 0;
  double refusedLoginsPerMinute = 0;
  double limitEventsPerMinute = 0;
};

// The raw readings a sample is made from.
struct HistoryReading {
  int64_t unixSeconds = 0;
  std::chrono::steady_clock::time_point at;
  uint64_t connections = 0;
  uint64_t usersOnline = 0;
  uint64_t linesSent = 0;
  uint64_t commands = 0;
  uint64_t loginsAccepted = 0;
  uint64_t loginsRefused = 0;
  uint64_t limitEvents = 0;
};

class History {
 public:
  // The first reading gives a sample with zero rates; each later one, rates since the one before.
  void Add(const HistoryReading& reading);
  // Oldest first.
  std::vector<HistorySample> Samples() const;

 private:
  mutable Mutex mutex_;  // leaf lock
  std::array<HistorySample, kHistorySamples> ring_ GUARDED_BY(mutex_){};
  std::size_t next_ GUARDED_BY(mutex_) = 0;
  std::size_t size_ GUARDED_BY(mutex_) = 0;
  bool havePrevious_ GUARDED_BY(mutex_) = false;
  HistoryReading previous_ GUARDED_BY(mutex_);
};

}  // namespace korvane::admin
