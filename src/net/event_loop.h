// An epoll loop that owns a set of connections and runs their handlers in order (connect, then
// one call per line, then disconnect), never two at once for one connection, so no connection
// costs a thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/epoll.h>

#include "common/mutex.h"
#include "net/broadcast_journal.h"
#include "net/connection.h"
#include "net/limits.h"
#include "net/line_sink.h"
#include "net/posted_queue.h"
#include "net/write_batch.h"
#include "net/tuning.h"

namespace korvane {

class ConnectionHandlers {
 public:
  virtual ~ConnectionHandlers() = default;
  // Each is given the loop's batch: what it writes goes out at the end of the pass.
  virtual void OnConnect(Connection& conn, const LineSink& out) = 0;
  virtual void OnLine(Connection& conn, std::string_view line, const LineSink& out) = 0;
  virtual void OnDisconnect(Connection& conn, const LineSink& out) = 0;
};

class EventLoop {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // With a limiter the loop applies its limits (read at each sweep) and keeps its counts.
  explicit EventLoop(ConnectionHandlers& handlers, NetLimiter* limiter = nullptr);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Runs the loop on a thread of its own.
  void Start();
  // Ends the loop thread; connections still held are closed without their handlers.
  void Join();
  // From any thread: the loop's runner is to stop (Join, or a LoopGroup's, waits for it).
  void RequestStop();
  bool StopRequested() const { return stop_.load(std::memory_order_acquire); }
  // From any thread: hand a connected socket to this loop, with its place among its address's.
  void Adopt(int fd, std::string peerAddress, AddressSlot slot = {});
  // From any thread: ask every connection to end (their disconnect handlers run on the loop).
  void DisconnectAll();
  std::size_t ConnectionCount() const { return count_.load(std::memory_order_acquire); }

  // From any thread: send what batches gathered for these connections of this loop. Takes the
  // entries (they are left empty).
  void PostFlush(std::span<std::shared_ptr<Connection>> conns);
  // From any thread: a connection of this loop whose input hold ended; its buffered lines are
  // handled in the loop's next pass.
  void PostResume(std::shared_ptr<Connection> conn);
  // From any thread (under the connection's output mutex), for a connection of this loop whose
  // socket is open.
  void SetInterest(Connection& conn, uint32_t events);
  void Wake();
  // From any thread: one line for these of this loop's connections, kept once in the loop's
  // journal. `now`: sent at the end of the loop's pass (the next one, woken for it, when another
  // thread publishes); otherwise it may wait: sent when the loop is about to block, or after
  // kDeferMaxAge in a busy loop or a burst of them.
  // Returns how many of them it is for (those gone are left out).
  std::size_t PublishBroadcast(std::string_view line, const JournalRecipients& recipients,
                               bool now);
  BroadcastJournal& journal() { return journal_; }
  NetLimiter* limiter() const { return limiter_; }

  // --- for the thread that runs the loop (its own, or a LoopGroup's; one at a time) ---
  // Passes until the loop is stopped (false) or `handBack` says so after a pass (true).
  bool RunUntil(const std::function<bool()>& handBack);
  // Before a wait: takes posted work; how long the loop may sleep (ms), and whether output that
  // waits should go out before it does (SendWaiting, when no event is there).
  int PlanWait(bool& sendFirst);
  void SendWaiting();
  // One pass over the events of one wait (taken from epollFd()).
  void RunPass(epoll_event* events, int n);
  // Once the loop has stopped: what it still holds is closed without the handlers.
  void CloseHeld();
  int epollFd() const { return epollFd_; }
  int TakeEvents(epoll_event* events, int max, int waitMs);
  // Time spent in passes so far (any thread may read it), and when the last one ended.
  uint64_t BusyNs() const { return busyNs_.load(std::memory_order_relaxed); }
  TimePoint LastPassEnd() const { return lastPassEnd_; }
  // True once if another thread (or another loop's pass) posted work for many of this loop's
  // connections since the last call: a fan-out.
  bool TakeFanOut() { return fanOut_.exchange(false, std::memory_order_relaxed); }
  static constexpr int kMaxEvents = korvane::kMaxEvents;

 private:
  struct Adopted {
    int fd;
    std::string peer;
    AddressSlot slot;
  };
  void Run();
  void TakeAdopted(TimePoint now);
  void AdoptOne(Adopted& adopted, TimePoint now);  // links it and runs its connect handler
  // After the pass's own sends: the journal's lines that are due, and the other loops it gave
  // lines to woken.
  void EndPass();
  void RunPostedFlushes();
  void RunPostedResumes();
  void NoticeJournal();
  void FlushJournal();
  void Handle(const std::shared_ptr<Connection>& conn, uint32_t events);  // never throws
  void HandleEvent(const std::shared_ptr<Connection>& conn, uint32_t events);
  void ReadFrom(Connection& conn);
  // Handles up to kLinesPerWake buffered lines; true if more are waiting.
  bool HandleLines(Connection& conn);
  // Over its command rate: its input is not read until it has credit again.
  void HoldForRate(Connection& conn, TimePoint now);
  void ResumeHeld(TimePoint now);
  int WaitMs() const;
  void Finish(const std::shared_ptr<Connection>& conn);  // disconnect handler, then drain/close
  void Release(const std::shared_ptr<Connection>& conn);
  void Sweep();
  // The loop's own list of its connections (see Connection::loopNext_).
  void Link(std::shared_ptr<Connection> conn);
  bool Holds(const Connection& conn) const {
    return conn.loopPrev_ != nullptr || first_.get() == &conn;
  }
  void DropReleased();
  // Loop only: another loop to wake at the end of this pass.
  void WakeAtPassEnd(EventLoop& loop) {
    if (std::find(toWake_.begin(), toWake_.end(), &loop) == toWake_.end()) toWake_.push_back(&loop);
  }

  ConnectionHandlers& handlers_;
  NetLimiter* const limiter_;
  int epollFd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> disconnectAll_{false};
  std::atomic<std::size_t> count_{0};
  std::atomic<bool> fanOut_{false};
  std::atomic<uint64_t> busyNs_{0};  // written by the thread running the loop

  // Posted by other threads: sockets to adopt, sends handed over by other loops' batches, and
  // connections whose input hold ended. Each with the loop's own list it is taken into (reused).
  PostedQueue<Adopted> adopted_;
  std::vector<Adopted> adopting_;
  PostedQueue<std::shared_ptr<Connection>> flushes_;
  std::vector<std::shared_ptr<Connection>> flushing_;
  PostedQueue<std::shared_ptr<Connection>> resumes_;
  std::vector<std::shared_ptr<Connection>> resuming_;

  BroadcastJournal journal_;
  std::vector<Connection*> slots_;     // loop only: the journal's slots, null when free
  std::vector<uint64_t> slotsToSend_;  // loop only, reused
  bool journalWaiting_ = false;        // loop only: the journal has lines it has seen
  TimePoint journalSince_{};           // loop only: since when
  TimePoint journalSentAt_{};          // loop only: when it last sent the journal's lines
  bool journalBurst_ = false;          // loop only: in a burst of broadcasts (see kJournalBurst)
  std::atomic<bool> journalPrompt_{false};  // a line published since that is not to wait

  // loop only
  bool running_ = false;            // its first pass set up the limits and the sweep's clock
  bool disconnectAllDone_ = false;
  bool journalNow_ = false;         // as the last PlanWait found
  TimePoint lastSweep_{};
  TimePoint lastPassEnd_{};
  WriteBatch batch_{this};  // what one pass writes, sent at its end
  std::vector<EventLoop*> toWake_;  // other loops that this pass gave lines to
  LineSink sink_{batch_};
  // The connections this loop holds, linked through themselves. An epoll event carries its
  // connection's address, so one released earlier in the same pass stays alive in `released_`
  // (a list of its own, linked the same way, so a release allocates nothing) until the pass
  // ends: an event already returned for it then finds it no longer held.
  std::shared_ptr<Connection> first_;
  std::shared_ptr<Connection> released_;
  std::chrono::steady_clock::time_point lastTrim_{};
  std::deque<std::weak_ptr<Connection>> ready_;
  NetLimits limits_;  // as read at the last sweep
  std::vector<std::weak_ptr<Connection>> held_;  // over their command rate
  TimePoint nextResume_ = TimePoint::max();
};

}  // namespace korvane
