// One client connection: a non-blocking socket owned by one event loop, with a bounded output
// queue that any thread may write to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/line_reader.h"

namespace korvane {

class Connection;
class EventLoop;
class TUsersHistory;

// Gathers the lines that one thread writes while it is active and sends each connection's share
// with one write when it ends (or at Flush), instead of one write per line: an event loop keeps
// one for each pass over its ready sockets, so a burst of relayed lines or a broadcast costs a
// system call per recipient, not per line, and the sends happen after the handlers have released
// their locks. Lines still go out whole and in the order they were written; a thread with no
// batch (a worker, a test) writes at once as before.
//
// An event loop's batch hands the sends to other loops' connections over to those loops when
// it holds many of them (a channel message, a broadcast): each loop then writes to its own
// connections, so one big fan-out is spread over every loop instead of costing one thread a
// system call per recipient.
class WriteBatch {
 public:
  // Becomes the calling thread's batch; `home` is the event loop running on this thread, if any.
  explicit WriteBatch(EventLoop* home = nullptr);
  ~WriteBatch();  // sends what it gathered
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;
  void Flush();
  static WriteBatch* Current();

 private:
  friend class Connection;
  void HandOff(std::vector<std::shared_ptr<Connection>>& conns);  // moved-out entries become null
  std::vector<std::shared_ptr<Connection>> conns_;
  EventLoop* home_;
  WriteBatch* previous_;
};

// A batch hands another loop its connections' sends once it holds this many of them; fewer go
// out from the batch's own thread, which is quicker than waking another loop.
constexpr std::size_t kHandOffConnections = 32;

// True when 64 KiB or more of output buffers have been freed since the last call that said so.
// The allocator keeps freed memory for reuse, so after a burst of big buffers (user lists at
// login), or once many connections have gone idle, the event loops give it back to the system
// (see EventLoop::Sweep).
bool TakeFreedBuffersToTrim();

// Output buffer a connection keeps between writes while it is busy; more is given back as soon
// as it has been sent, and the rest once the connection has gone idle.
constexpr std::size_t kOutputKeepBytes = 16u << 10;

// A batch stops gathering for a connection once this much is queued for it: bigger output goes
// out at once, so a batch never holds much memory or delays a long reply.
constexpr std::size_t kBatchBytes = 64u << 10;

// Output caps. The largest legitimate burst is the user list sent at login: one "113" line per
// record, about 150 bytes typically and under 600 at the field limits, so 16 MiB holds the whole
// list of a server with about 100 000 typical records. A client that lets its output sit above the
// soft cap for longer than kSoftCapGrace is not reading and is dropped.
constexpr std::size_t kOutputHardCapBytes = 16u << 20;
constexpr std::size_t kOutputSoftCapBytes = 1u << 20;
constexpr std::chrono::milliseconds kSoftCapGrace{15000};

// Thread safety: Write, Connected, Disconnect and PeerAddress may be called from any thread. The
// socket is closed only by the owning loop, under outMutex_, so no other thread can touch a reused
// descriptor. Everything under "loop only" is touched by the owning loop's thread alone.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  friend class WriteBatch;
  friend class EventLoop;  // runs the sends a batch handed over
  Connection(int fd, std::string peerAddress);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Queues one whole line; never blocks. False when the connection is closing or the line would
  // pass the hard cap (the connection is then closed).
  bool Write(std::string_view line);
  // Still open: not closed by either side.
  bool Connected() const { return !closing_.load(std::memory_order_acquire); }
  // Ends the connection: no more lines are taken, what is already queued is still sent (for a
  // short while), then the socket is shut down. The owning loop runs the disconnect handling.
  void Disconnect();
  // Ends the connection at once, dropping queued output (a client over its output cap).
  void Abort();
  const std::string& PeerAddress() const { return peerAddress_; }
  // Set when the server is stopping.
  bool StopRequested() const { return stopRequested_.load(std::memory_order_acquire); }

  // Bytes queued and not yet taken by the socket.
  std::size_t PendingBytes() const;
  // Memory the output buffer holds on to.
  std::size_t OutputBufferBytes() const;

  // --- loop only ---
  std::shared_ptr<TUsersHistory> record;  // the data slot: the connection's own record
  LineReader reader;
  int fd() const { return fd_; }
  // Before the socket is registered (with EPOLLIN) and before any other thread sees it.
  void AttachLoop(EventLoop* loop) {
    loop_ = loop;
    armedInterest_ = 0x001;  // EPOLLIN
  }
  // Set before any other thread sees the connection and never changed: readable from any thread.
  EventLoop* loop() const { return loop_; }
  void RequestStop();
  // Sends what is queued; called when the socket is writable. False when the socket failed.
  bool Flush();
  // True while this connection's own output is too far behind to read more of its input.
  bool InputPaused();
  // After the disconnect handling: only queued output is still wanted.
  void StopReading();
  // Closes the socket for good (after the disconnect handling).
  void CloseSocket();
  // Drops a connection whose output stayed above the soft cap for too long. True if it did.
  bool CheckSoftCap(std::chrono::steady_clock::time_point now);
  // Called now and then: gives back the output buffer of a connection that was not written to
  // since the last call.
  void ReleaseIdleBuffer();
  bool peerClosed = false;         // the client ended its side; buffered lines still count
  bool inReadyList = false;        // has buffered lines still to handle
  bool disconnectHandled = false;  // the disconnect handler has run; only draining is left
  std::chrono::steady_clock::time_point drainDeadline{};

 private:
  // Enters the batch's list; false when it cannot.
  bool JoinLocked(WriteBatch& batch);
  // The end of a batch that gathered lines for this connection.
  void FlushBatched();
  // Sends from the pending buffer; false on a socket error.
  bool FlushLocked();
  void ShutdownLocked(int how);
  void UpdateInterestLocked();
  std::size_t PendingLocked() const { return pending_.size() - pendingStart_; }

  const std::string peerAddress_;
  EventLoop* loop_ = nullptr;
  std::atomic<bool> closing_{false};
  std::atomic<bool> stopRequested_{false};

  mutable std::mutex outMutex_;  // leaf lock
  int fd_;                       // -1 once closed; guarded by outMutex_ for foreign threads
  std::string pending_;          // bytes not yet sent, from pendingStart_
  std::size_t pendingStart_ = 0;
  std::chrono::steady_clock::time_point overSoftSince_{};
  bool overSoft_ = false;
  uint32_t armedInterest_ = 0;
  bool inputPaused_ = false;
  bool readingStopped_ = false;
  bool batched_ = false;        // in a batch's list; its pending bytes go out when that batch ends
  bool wroteRecently_ = false;  // written to since the last ReleaseIdleBuffer
};

}  // namespace korvane
