/*
 * Counts the firings of limits and decides which of them reach the log. Each event spends from its
 * own allowance of lines, which refills with time, and firings that find it empty are tallied for
 * the next line. A process-wide table adds up firings by name, taking running events from their
 * own counters and ended ones from a stored sum.
 */
#include "common/limit_event.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace korvane {

namespace {

// Firings per name, kept past the events themselves (an event may belong to an object that ends).
struct Totals {
  Mutex mutex;  // leaf lock
  std::map<std::string, uint64_t, std::less<>> retired GUARDED_BY(mutex);
  std::map<const LimitEvent*, std::string_view> live GUARDED_BY(mutex);
};

Totals& AllTotals() {
  static Totals* totals = new Totals;  // never destroyed: static events end after main
  return *totals;
}

}  // namespace

LimitEvent::LimitEvent(std::string_view name, LogLevel level, LimitLogBudget budget)
    : name_(name), level_(level), budget_(budget) {
  Totals& t = AllTotals();
  std::lock_guard lock(t.mutex);
  t.live.emplace(this, name_);
}

// Leaving live and adding to retired happen under one lock, so LimitFiredCount neither misses
// these firings nor counts them twice.
LimitEvent::~LimitEvent() {
  Totals& t = AllTotals();
  std::lock_guard lock(t.mutex);
  t.live.erase(this);
  auto [it, added] = t.retired.try_emplace(std::string(name_), 0);
  it->second += Count();
}

bool LimitEvent::TakeLogTurn(uint64_t& since) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mutex_);
  // A burst below 1 would cap lines_ under a whole line, and nothing would ever be logged.
  const double burst = std::max(budget_.burst, 1);
  if (!primed_) {
    primed_ = true;
    lines_ = burst;
  } else {
    lines_ = std::min(burst, lines_ + std::chrono::duration<double>(now - at_).count() /
                                          std::chrono::duration<double>(budget_.perLine).count());
  }
  // Moves on even when no line is granted, since the time up to now is already credited in lines_.
  // With a burst of 1, a firing half an interval after a line finds 0.5 and is tallied.
  at_ = now;
  if (lines_ < 1) {
    ++unlogged_;
    return false;
  }
  lines_ -= 1;
  since = std::exchange(unlogged_, 0);
  return true;
}

void LimitEvent::Write(const std::string& detail, uint64_t total, uint64_t since) const {
  std::string line = "limit: ";
  line.append(detail).append(" (").append(name_).append(", ");
  line.append(std::to_string(total)).append(" so far");
  if (since > 0) line.append(", ").append(std::to_string(since)).append(" more since the last line");
  line.append(")");
  Log(level_, line);
}

uint64_t LimitFiredCount(std::string_view name) {
  Totals& t = AllTotals();
  std::lock_guard lock(t.mutex);
  uint64_t total = 0;
  if (auto it = t.retired.find(name); it != t.retired.end()) total = it->second;
  for (const auto& [event, eventName] : t.live) {
    if (eventName == name) total += event->Count();
  }
  return total;
}

}  // namespace korvane
