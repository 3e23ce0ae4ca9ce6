// A connection's queued output: the bytes the socket has not taken yet, the caps that bound them
// and the one loop that hands them to the socket. Not thread-safe: its connection guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace korvane {

// Output buffer a connection keeps between writes while it is busy; more is given back as soon
// as it has been sent, and the rest once the connection has gone idle.
constexpr std::size_t kOutputKeepBytes = 16u << 10;

// Output caps. The largest legitimate burst is the user list sent at login: one "113" line per
// record, about 150 bytes typically and under 600 at the field limits, so 16 MiB holds the whole
// list of a server with about 100 000 typical records. Above the soft cap the client's own input
// waits; a client that lets its output sit above kOutputLagBytes for longer than kSoftCapGrace is
// not reading and is dropped.
constexpr std::size_t kOutputHardCapBytes = 16u << 20;
constexpr std::size_t kOutputSoftCapBytes = 1u << 20;
constexpr std::chrono::milliseconds kSoftCapGrace{15000};
// The grace's clock runs while more than this is queued: a client that keeps a quarter of a MiB
// unread for the whole grace is not reading either, and many such connections must not each hold
// up to the soft cap for ever.
constexpr std::size_t kOutputLagBytes = 256u << 10;

// True when 64 KiB or more of output buffers have been freed since the last call that said so.
// The allocator keeps freed memory for reuse, so after a burst of big buffers (user lists at
// login), or once many connections have gone idle, the event loops give it back to the system.
bool TakeFreedBuffersToTrim();

class OutputQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  std::size_t Pending() const { return buffer_.size() - start_; }
  std::size_t CapacityBytes() const { return buffer_.capacity(); }
  bool WouldPassHardCap(std::size_t moreBytes) const {
    return Pending() + moreBytes > kOutputHardCapBytes;
  }

  // Queues bytes behind what is pending.
  void Append(std::string_view bytes);
  // Sends what is pending, then `more` (which is queued where the socket stops taking it).
  // False on a socket error. Never blocks. Once the pending bytes are down to kOutputLagBytes the
  // grace's clock stops.
  bool Send(int fd, std::string_view more = {});
  // After queueing: starts the grace's clock when the pending bytes are above kOutputLagBytes;
  // true once they have stayed above it for longer than the grace.
  bool NoteSoftCap(TimePoint now);
  // Above kOutputLagBytes since longer than the grace (the clock runs from NoteSoftCap).
  bool SoftCapGraceOver(TimePoint now) const { return overSoft_ && now - overSoftSince_ > kSoftCapGrace; }
  // Drops everything queued; with `release` the buffer's memory goes too.
  void Clear(bool release);
  // Gives the buffer back when nothing was queued since the last call.
  void ReleaseIfIdle();

 private:
  void Compact();

  std::string buffer_;     // pending bytes start at start_
  std::size_t start_ = 0;
  TimePoint overSoftSince_{};
  bool overSoft_ = false;
  bool usedRecently_ = false;  // written to since the last ReleaseIfIdle
};

}  // namespace korvane
