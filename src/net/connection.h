// One client connection: a non-blocking socket owned by one event loop, with a bounded output
// queue that any thread may write to.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/line_reader.h"
#include "net/output_queue.h"

namespace korvane {

class EventLoop;
class WriteBatch;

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

  // Set before any other thread sees the connection and never changed: readable from any thread.
  EventLoop* loop() const { return loop_; }

  // --- loop only ---
  // What the layer above keeps with the connection (the chat keeps the user's record here). Held
  // type-erased, so reading it back is a plain cast with no run-time type check.
  std::shared_ptr<void> data;
  LineReader reader;
  int fd() const { return fd_; }
  // Before the socket is registered (with EPOLLIN) and before any other thread sees it.
  void AttachLoop(EventLoop* loop);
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
  friend class WriteBatch;
  friend class EventLoop;  // runs the sends a batch handed over
  // A batch's write: gathered while small, otherwise as Write. `joined` tells whether the
  // connection entered the batch's list now (the batch then flushes it at its end).
  bool WriteGathered(std::string_view line, std::size_t gatherLimit, bool& joined);
  // The end of a batch that gathered lines for this connection.
  void FlushGathered();

  bool WriteLocked(std::string_view line);
  bool FlushLocked();
  // The one failure path: mark closing and shut the socket down, dropping queued output or not.
  void FailLocked(bool dropOutput);
  void LogSoftCapClose() const;
  void ShutdownLocked(int how);
  void UpdateInterestLocked();

  const std::string peerAddress_;
  EventLoop* loop_ = nullptr;
  std::atomic<bool> closing_{false};
  std::atomic<bool> stopRequested_{false};

  mutable std::mutex outMutex_;  // leaf lock
  int fd_;                       // -1 once closed; guarded by outMutex_ for foreign threads
  OutputQueue queue_;
  uint32_t armedInterest_ = 0;
  bool inputPaused_ = false;
  bool readingStopped_ = false;
  bool gathered_ = false;  // in a batch's list; its pending bytes go out when that batch ends
};

}  // namespace korvane
