/*
 * Turns raw readings into samples and keeps the latest of them in a ring, all under one mutex.
 * Readings have to be added in time order, because the rates come from the difference to the
 * reading before.
 */
#include "admin/history.h"

namespace korvane::admin {

namespace {
// Gives 0 when no time has passed or the counter went down, where the unsigned difference would
// wrap. 1050 after 1000 over 10 s with per 60 gives 300.
double Rate(uint64_t now, uint64_t before, double seconds, double per) {
  if (seconds <= 0 || now < before) return 0;
  return static_cast<double>(now - before) / seconds * per;
}
}  // namespace

void History::Add(const HistoryReading& r) {
  std::lock_guard lock(mutex_);
  HistorySample sample;
  sample.unixSeconds = r.unixSeconds;
  sample.connections = r.connections;
  sample.usersOnline = r.usersOnline;
  if (havePrevious_) {
    const double s = std::chrono::duration<double>(r.at - previous_.at).count();
    sample.linesSentPerSecond = Rate(r.linesSent, previous_.linesSent, s, 1);
    sample.commandsPerSecond = Rate(r.commands, previous_.commands, s, 1);
    sample.loginsPerMinute = Rate(r.loginsAccepted, previous_.loginsAccepted, s, 60);
    sample.refusedLoginsPerMinute = Rate(r.loginsRefused, previous_.loginsRefused, s, 60);
    sample.limitEventsPerMinute = Rate(r.limitEvents, previous_.limitEvents, s, 60);
  }
  previous_ = r;
  havePrevious_ = true;
  ring_[next_] = sample;
  next_ = (next_ + 1) % ring_.size();
  if (size_ < ring_.size()) ++size_;
}

std::vector<HistorySample> History::Samples() const {
  std::lock_guard lock(mutex_);
  std::vector<HistorySample> out;
  out.reserve(size_);
  // Adding the ring's size first keeps the unsigned subtraction from wrapping. With 3 samples and
  // next_ at 3, start is 0; in a full ring it is next_, the oldest.
  const std::size_t start = (next_ + ring_.size() - size_) % ring_.size();
  for (std::size_t i = 0; i < size_; ++i) out.push_back(ring_[(start + i) % ring_.size()]);
  return out;
}

}  // namespace korvane::admin
