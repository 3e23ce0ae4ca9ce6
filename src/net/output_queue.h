// A connection's queued output: the bytes the socket has not taken yet, the caps that bound them
// and the one loop that hands them to the socket. Not thread-safe: its connection guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/tuning.h"

namespace korvane {

// True when 64 KiB or more of output buffers have been freed since the last call that said so.
// The allocator keeps freed memory for reuse, so after a burst of big buffers (user lists at
// login), or once many connections have gone idle, the event loops give it back to the system.
bool TakeFreedBuffersToTrim();
// Counts buffer memory just freed towards the next trim (output buffers, shared buffers).
void NoteBufferFreed(std::size_t bytes);

// Immutable bytes that many connections send (the user list at login): queued by reference, so
// the only copy per connection is the kernel's.
using SharedBytes = std::shared_ptr<const std::string>;

class OutputQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Every byte still owed to the socket, shared ones included.
  std::size_t Pending() const { return SharedPending() + OwnedPending(); }
  // The pending bytes this queue holds a copy of.
  std::size_t OwnedPending() const { return buffer_.size() - start_; }
  std::size_t CapacityBytes() const {
    return buffer_.capacity() +
           (shared_ ? sizeof(Shared) + shared_->pieces.capacity() * sizeof(Piece) : 0);
  }
  // Whether the bookkeeping of shared bytes is allocated (from the first AppendShared until the
  // queue has been idle for a ReleaseIfIdle, or a Clear that releases).
  bool HoldsSharedState() const { return shared_ != nullptr; }
  bool WouldPassHardCap(std::size_t moreBytes) const {
    return OwnedPending() + moreBytes > kOutputHardCapBytes;
  }

  // Queues bytes behind what is pending.
  void Append(std::string_view bytes);
  // Queues a reference to shared bytes behind what is pending; they are never copied here.
  void AppendShared(SharedBytes bytes);
  // Sends what is pending, then `more` (which is queued where the socket stops taking it).
  // False on a socket error. Never blocks. Once the pending bytes are down to kOutputLagBytes the
  // grace's clock stops; while it runs, what the socket takes is counted towards the grace.
  bool Send(int fd, std::string_view more = {});
  // After queueing: starts the grace's clock when the pending bytes are above kOutputLagBytes.
  void NoteLag(TimePoint now);
  // True when the pending bytes stayed above kOutputLagBytes for the whole grace and the client
  // took less than kLagProgressBytes of them meanwhile. A client that took more starts a new
  // grace here: only one that stops reading, or nearly, is dropped.
  bool LagGraceOver(TimePoint now);
  // Drops everything queued; with `release` the buffer's memory goes too.
  void Clear(bool release);
  // Gives the buffer back when nothing was queued since the last call.
  void ReleaseIfIdle();

 private:
  // A run of bytes queued before buffer_'s: a shared buffer, or owned bytes that were pending
  // when one was queued. Sent from `offset` on.
  struct Piece {
    SharedBytes bytes;
    std::size_t offset = 0;
  };
  bool SendNow(int fd, std::string_view more);  // Send without the grace's bookkeeping
  void Compact();
  void AppendOwned(std::string_view bytes);
  // Sends the pieces, then buffer_'s pending bytes, gathered in as few calls as the socket allows.
  bool SendPieces(int fd, bool& blocked);
  void TakeSent(std::size_t sent);  // what one gathered send took, pieces first
  void DropSentPieces();
  bool HasPieces() const { return shared_ && shared_->head < shared_->pieces.size(); }
  std::size_t SharedPending() const { return shared_ ? shared_->pending : 0; }

  // Behind a pointer: most connections never hold shared bytes for long, and an idle one pays
  // 8 bytes for it instead of 40.
  struct Shared {
    std::vector<Piece> pieces;  // in order, from head; all of them go before buffer_
    std::size_t head = 0;
    std::size_t pending = 0;  // unsent bytes in pieces
  };
  std::unique_ptr<Shared> shared_;
  std::string buffer_;     // pending bytes start at start_
  std::size_t start_ = 0;
  TimePoint lagSince_{};
  uint32_t takenInGrace_ = 0;  // sent since lagSince_, up to kLagProgressBytes (in the padding)
  bool lagging_ = false;       // above kOutputLagBytes since lagSince_
  bool usedRecently_ = false;  // written to since the last ReleaseIfIdle
};

}  // namespace korvane
