// One client connection: a non-blocking socket owned by one event loop, with a bounded output
// queue that any thread may write to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/mutex.h"
#include "net/broadcast_journal.h"
#include "net/limits.h"
#include "net/line_reader.h"
#include "net/output_queue.h"

namespace korvane {

class EventLoop;
class WriteBatch;

// What the layer above keeps with a connection: one value of at most two pointers, held in the
// connection itself (a block of its own per connection would cost more than the value). Reading it
// back is a plain cast with no run-time type check: only the layer that put it there reads it.
class ConnectionData {
 public:
  ConnectionData() = default;
  ~ConnectionData() { Reset(); }
  ConnectionData(const ConnectionData&) = delete;
  ConnectionData& operator=(const ConnectionData&) = delete;

  template <typename T, typename... Args>
  T& Emplace(Args&&... args) {
    static_assert(sizeof(T) <= sizeof(storage_) && alignof(T) <= alignof(void*));
    static_assert(std::is_nothrow_destructible_v<T>);
    Reset();
    T* value = ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    destroy_ = [](void* p) noexcept { static_cast<T*>(p)->~T(); };
    return *value;
  }
  // The value put there as a T, or null when there is none.
  template <typename T>
  T* Get() {
    return destroy_ != nullptr ? std::launder(reinterpret_cast<T*>(storage_)) : nullptr;
  }
  template <typename T>
  const T* Get() const {
    return destroy_ != nullptr ? std::launder(reinterpret_cast<const T*>(storage_)) : nullptr;
  }
  void Reset() noexcept {
    if (destroy_ == nullptr) return;
    auto destroy = destroy_;
    destroy_ = nullptr;
    destroy(storage_);
  }

 private:
  alignas(void*) unsigned char storage_[2 * sizeof(void*)];
  void (*destroy_)(void*) noexcept = nullptr;
};

// Thread safety: Write, Connected, Disconnect, Abort and PeerAddress may be called from any thread.
// The socket is closed only by the owning loop, under outMutex_, so no other thread can touch a
// reused descriptor. Everything under "loop only" is touched by the owning loop's thread alone.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(int fd, std::string peerAddress);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Queues one whole line and sends what the socket takes at once; never blocks. False when the
  // connection is closing or the line would pass the hard cap (the connection is then closed).
  bool Write(std::string_view line);
  // As Write, for whole lines in a buffer many connections share: queued by reference. The
  // caller says how many lines it holds (the sent-lines count): they are not counted here.
  bool WriteShared(SharedBytes bytes, std::size_t lines);
  // Still open: not closed by either side.
  bool Connected() const { return !closing_.load(std::memory_order_acquire); }
  // Ends the connection: no more lines are taken, what is already queued is still sent (for a
  // short while), then the socket is shut down. The owning loop runs the disconnect handling.
  void Disconnect();
  // Ends the connection at once, dropping queued output (a client over its output cap).
  void Abort();
  // From any thread: no more of this connection's input is read or handled until every hold was
  // resumed (a command whose effect must be on disk before the client's next line runs). Holds
  // count; each HoldReading needs one ResumeReading.
  void HoldReading();
  // From any thread: ends one hold; after the last the owning loop goes on with the lines it has
  // buffered, then reads again.
  void ResumeReading();
  bool ReadingHeld() const { return holds_.load(std::memory_order_acquire) > 0; }
  const std::string& PeerAddress() const { return peerAddress_; }
  // Set when the server is stopping.
  bool StopRequested() const { return stopRequested_.load(std::memory_order_acquire); }
  // Set by the layer above once the client has logged in: the login timeout no longer applies.
  void MarkLoggedIn() { loggedIn_.store(true, std::memory_order_release); }
  bool LoggedIn() const { return loggedIn_.load(std::memory_order_acquire); }

  // Bytes queued and not yet taken by the socket.
  std::size_t PendingBytes() const;
  // Those of them the connection holds a copy of (not shared with other connections).
  std::size_t OwnedPendingBytes() const;
  // Memory the output buffer holds on to.
  std::size_t OutputBufferBytes() const;

  // Set before any other thread sees the connection and never changed: readable from any thread.
  EventLoop* loop() const { return loop_; }
  // Its place in the loop's broadcast journal (loop null before the loop took it). Taken when the
  // loop links it, before the layer above sees it, and never changed. Loop only.
  JournalId journalId() const;
  bool HasJournalSlot(uint32_t slot) const { return journalSlot_ == slot; }

  // --- for the owning loop (and the tests that drive a connection as it would) ---
  int fd() const { return fd_; }
  // Sends what is queued; called when the socket is writable. False when the socket failed.
  bool Flush();
  // Before the socket is registered (with EPOLLIN) and before any other thread sees it, so it
  // writes without the lock.
  void AttachLoop(EventLoop* loop) NO_THREAD_SAFETY_ANALYSIS;
  // True while this connection's own output is too far behind to read more of its input.
  bool InputPaused();
  // Closes the socket for good (after the disconnect handling).
  void CloseSocket();
  // Drops a connection whose output stayed above kOutputLagBytes for the whole grace while it
  // took less than kLagProgressBytes of it. True if it did.
  bool CheckSoftCap(std::chrono::steady_clock::time_point now);
  // Called now and then: gives back the output buffer of a connection that was not written to
  // since the last call.
  void ReleaseIdleBuffer();

  // The client ended its side (buffered lines still count). Loop only.
  bool PeerClosed() const { return peerClosed; }
  // Loop only, from a line's handler: gives that line back to be read again first (see
  // LineReader::Unread).
  bool Unread(std::string_view line) { return reader.Unread(line); }

  // What the layer above keeps with the connection (the chat keeps the user's record here). Only
  // the owning loop's thread touches it.
  ConnectionData data;

 private:
  friend class EventLoop;
  friend class NetLimiter;  // its registry of connections, through registryLink
  friend class WriteBatch;

  // --- loop only ---
  void RequestStop();
  // After the disconnect handling: only queued output is still wanted.
  void StopReading();
  // While held its input is not read (the command rate): the socket's buffers fill and the
  // client's sends wait.
  void HoldInput(bool held);

  LineReader reader;
  // (The flags side by side: one per connection, so padding counts.)
  bool peerClosed = false;         // the client ended its side; buffered lines still count
  bool inReadyList = false;        // has buffered lines still to handle
  bool disconnectHandled = false;  // the disconnect handler has run; only draining is left
  bool hungUp = false;  // the socket reported a hang-up or an error: its peer is gone for good
  static constexpr uint32_t kNoJournalSlot = UINT32_MAX;
  uint32_t journalSlot_ = kNoJournalSlot;  // beside the flags: the word has room for it
  std::chrono::steady_clock::time_point drainDeadline{};
  // The limits: the address's place, when it came, and its command rate.
  AddressSlot addressSlot;
  std::chrono::steady_clock::time_point adoptedAt{};
  CommandBucket bucket;
  std::chrono::steady_clock::time_point lastRateHold{};
  RegistryLink registryLink;  // the limiter's, under its lock

  // The owning loop's list of its connections, through the connections themselves (a node of its
  // own per connection would cost more): each is owned by the one before it, the first by the
  // loop. Loop only.
  std::shared_ptr<Connection> loopNext_;
  Connection* loopPrev_ = nullptr;

  // The one write path every write takes: the journal's lines for it first, then `line` (or
  // `shared`, queued by reference). With `joined` (a batch's write) it is gathered while the
  // connection's own bytes stay within gatherLimit, and `joined` tells whether it entered the
  // batch's list now (the batch then sends at its end); otherwise, or past the limit, it goes to
  // the socket at once.
  bool Put(std::string_view line, SharedBytes shared, std::size_t sharedLines,
           std::size_t gatherLimit, bool* joined);
  bool GatherLocked(std::string_view line, std::size_t gatherLimit, bool& joined)
      REQUIRES(outMutex_);
  // The one send of what is queued for it (the journal's lines first), at a batch's end or when
  // its loop sends the journal; how many journal lines it took.
  std::size_t SendQueued(bool batchEnd);
  // The owning loop's: its place in the journal, and the send of the journal's lines for it.
  void JoinJournal(uint32_t slot, uint64_t start);
  // Takes the journal's lines for this connection into its queue, and tells how many. Every
  // write calls it first, so a line written after a broadcast goes after it.
  std::size_t CatchUpLocked() REQUIRES(outMutex_);

  bool WriteLocked(std::string_view line) REQUIRES(outMutex_);
  // The checks every write makes before queueing `bytes` of its own; false when the connection
  // is (now) closing.
  bool AdmitLocked(std::size_t bytes) REQUIRES(outMutex_);
  // Queues shared bytes; with `gather` (and an owner) they wait for the batch's end, else they go
  // out at once.
  bool QueueSharedLocked(SharedBytes lines, bool gather, bool& joined) REQUIRES(outMutex_);
  // After queueing: starts the lag clock when the output is behind.
  void NoteLagLocked() REQUIRES(outMutex_);
  void NoteQueuedLocked() REQUIRES(outMutex_);  // after queueing: sets mayPause_ past the cap
  bool FlushLocked() REQUIRES(outMutex_);
  // The one failure path: mark closing and shut the socket down, dropping queued output or not.
  void FailLocked(bool dropOutput) REQUIRES(outMutex_);
  void ShutdownLocked(int how) REQUIRES(outMutex_);
  void UpdateInterestLocked() REQUIRES(outMutex_);
  // Brings the server-wide count of queued output up to date with this queue.
  // True when the count grew (the caller checks the budget once the lock is released).
  bool AccountLocked() REQUIRES(outMutex_);
  bool PutLocked(std::string_view line, SharedBytes shared, std::size_t sharedLines,
                 std::size_t gatherLimit, bool* joined, bool& grew) REQUIRES(outMutex_);
  void CheckBudget() EXCLUDES(outMutex_);

  const std::string peerAddress_;
  EventLoop* loop_ = nullptr;
  std::atomic<bool> closing_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> loggedIn_{false};
  // Set under outMutex_ whenever the output passes the soft cap, cleared by InputPaused once it is
  // under it again: the look before each line is then a plain load.
  std::atomic<bool> mayPause_{false};
  std::atomic<int> holds_{0};

  // Lock rank 5 of 5 (docs/architecture.md), the last ranked lock: taken under any of the others
  // and only inside this class; under it only the event loop's epoll call, the loop's broadcast
  // journal and the log run.
  mutable WordMutex outMutex_;
  // -1 once closed. Written only by the owning loop under outMutex_, so the loop reads it
  // without the lock and other threads with it (not annotated: the analysis has no "loop only").
  int fd_;
  // Of this queue, in *queuedTotal_. Owned bytes stay under the hard cap, so 32 bits hold them;
  // next to the descriptor it takes no word of its own.
  uint32_t accounted_ GUARDED_BY(outMutex_) = 0;
  static_assert(kOutputHardCapBytes < (1u << 31));
  OutputQueue queue_ GUARDED_BY(outMutex_);
  // EPOLLIN and EPOLLOUT only: 16 bits leave room for the flags after it in one word.
  uint16_t armedInterest_ GUARDED_BY(outMutex_) = 0;
  bool inputPaused_ GUARDED_BY(outMutex_) = false;
  bool readingStopped_ GUARDED_BY(outMutex_) = false;
  bool inputHeld_ GUARDED_BY(outMutex_) = false;
  // In a batch's list; its pending bytes go out when that batch ends.
  bool gathered_ GUARDED_BY(outMutex_) = false;
  bool rateHeld = false;  // the loop's: input held for the command rate
  std::atomic<std::size_t>* queuedTotal_ = nullptr;  // the server's, once attached
  uint64_t journalSeen_ GUARDED_BY(outMutex_) = 0;  // the journal's lines before it are taken
};

}  // namespace korvane
