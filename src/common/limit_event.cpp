/*
 * A firing takes its log turn under the mutex; the line is formatted and sent only after that lock
 * is released.
 */
#include "common/limit_event.h"

namespace korvane {

bool LimitEvent::TakeLogTurn(uint64_t& since) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // With a 10 s interval, firings at 0, 3, 7 and 12 s log at 0 and 12, the latter with since = 2.
  if (logged_ && now - lastLine_ < interval_) {
    ++unlogged_;
    return false;
  }
  logged_ = true;
  lastLine_ = now;
  since = unlogged_;
  unlogged_ = 0;
  return true;
}

void LimitEvent::Write(const std::string& detail, uint64_t total, uint64_t since) const {
  std::string line(name_);
  line.append(": ").append(detail);
  line.append(" (").append(std::to_string(total)).append(total == 1 ? " time" : " times");
  line.append(" so far");
  if (since > 0) line.append(", ").append(std::to_string(since)).append(" not logged");
  line.append(")");
  Log(level_, line);
}

}  // namespace korvane
