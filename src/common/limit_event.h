// A limit that fires now and then (a cap reached, a safeguard taken). Each firing is counted; the
// log gets at most one line per interval for it, saying how often it fired since the last line,
// so a client that keeps meeting a limit cannot fill the log with it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/log.h"
#include "common/mutex.h"

namespace korvane {

class LimitEvent {
 public:
  static constexpr std::chrono::seconds kDefaultInterval{10};

  // name: what fired, as the operator knows it (a setting's key, say). It must outlive the event.
  explicit LimitEvent(std::string_view name, LogLevel level = LogLevel::kWarning,
                      std::chrono::steady_clock::duration interval = kDefaultInterval)
      : name_(name), level_(level), interval_(interval) {}
  LimitEvent(const LimitEvent&) = delete;
  LimitEvent& operator=(const LimitEvent&) = delete;

  // Counts one firing. detail() (returning a std::string: what was refused, from which address)
  // is called only when a line goes out.
  template <typename Detail>
  void Fire(Detail&& detail) {
    const uint64_t total = count_.fetch_add(1, std::memory_order_relaxed) + 1;
    uint64_t since = 0;
    if (!TakeLogTurn(since)) return;
    Write(std::forward<Detail>(detail)(), total, since);
  }

  // Firings since the process started.
  uint64_t Count() const { return count_.load(std::memory_order_relaxed); }
  std::string_view name() const { return name_; }

 private:
  // True when this firing may log; since gets the firings that were not logged before it.
  bool TakeLogTurn(uint64_t& since);
  void Write(const std::string& detail, uint64_t total, uint64_t since) const;

  const std::string_view name_;
  const LogLevel level_;
  const std::chrono::steady_clock::duration interval_;
  std::atomic<uint64_t> count_{0};
  Mutex mutex_;  // leaf lock (docs/architecture.md): the line is written after it
  bool logged_ GUARDED_BY(mutex_) = false;
  std::chrono::steady_clock::time_point lastLine_ GUARDED_BY(mutex_){};
  uint64_t unlogged_ GUARDED_BY(mutex_) = 0;
};

}  // namespace korvane
