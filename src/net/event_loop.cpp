#include "net/event_loop.h"
#include "net/tuning.h"

#include "common/heap.h"
#include "common/log.h"
#include "common/slab_pool.h"
#include "common/thread_counts.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iterator>
#include <stdexcept>

namespace korvane {

namespace {

thread_local EventLoop* tRunningLoop = nullptr;  // the loop whose pass this thread runs

std::runtime_error SysError(const char* what) {
  return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

EventLoop::EventLoop(ConnectionHandlers& handlers, NetLimiter* limiter)
    : handlers_(handlers), limiter_(limiter) {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epollFd_ < 0 || wakeFd_ < 0) throw SysError("event loop");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // every other event carries its connection
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
}

EventLoop::~EventLoop() {
  Join();
  if (epollFd_ >= 0) ::close(epollFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  adopted_.TakeInto(adopting_);
  for (auto& adopted : adopting_) ::close(adopted.fd);
}

void EventLoop::Start() { thread_ = std::thread([this] { Run(); }); }

void EventLoop::Join() {
  if (!thread_.joinable()) return;
  RequestStop();
  thread_.join();
}

void EventLoop::RequestStop() {
  stop_.store(true, std::memory_order_release);
  Wake();
}

void EventLoop::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void EventLoop::Adopt(int fd, std::string peerAddress, AddressSlot slot) {
  adopted_.Post(Adopted{fd, std::move(peerAddress), std::move(slot)});
  count_.fetch_add(1, std::memory_order_acq_rel);
  Wake();
}

void EventLoop::PostFlush(std::span<std::shared_ptr<Connection>> conns) {
  const bool wake = flushes_.PostAll(conns.begin(), conns.end());
  fanOut_.store(true, std::memory_order_relaxed);
  if (wake) Wake();
}

void EventLoop::RunPostedFlushes() {
  flushes_.TakeInto(flushing_);
  for (auto& conn : flushing_) conn->SendQueued(true);
  flushing_.clear();
}

std::size_t EventLoop::PublishBroadcast(std::string_view line, const JournalRecipients& recipients,
                                        bool now) {
  // The loop's own thread sees it before its pass ends; another thread wakes it for the first.
  const bool fromOther = tRunningLoop != this;
  if (fromOther) fanOut_.store(true, std::memory_order_relaxed);
  std::size_t named = 0;
  bool wake = journal_.Publish(line, recipients, &named);
  if (named == 0) return 0;
  if (now && !journalPrompt_.exchange(true, std::memory_order_acq_rel)) wake = true;
  if (!wake || !fromOther) return named;
  if (now && tRunningLoop != nullptr) {
    // From another loop's pass: woken once that pass ends, so the lines of all the messages the
    // pass handled share one send per recipient. A line that may wait is sent when this loop is
    // about to block, so waking it at once costs no send of its own (and the rest of the pass, a
    // status change's report line for one, does not hold it back).
    tRunningLoop->WakeAtPassEnd(*this);
  } else {
    Wake();
  }
  return named;
}

void EventLoop::NoticeJournal() {
  if (journalWaiting_ || !journal_.HasPending()) return;
  journalWaiting_ = true;
  journalSince_ = std::chrono::steady_clock::now();
  // Still a burst only while the next broadcast comes soon after the last send of them: the
  // first after a pause goes at once.
  journalBurst_ = journalBurst_ && journalSince_ - journalSentAt_ < kJournalBurstGap;
}

void EventLoop::FlushJournal() {
  journalWaiting_ = false;
  const uint64_t upTo = journal_.TakePending(slotsToSend_);
  std::size_t lines = 0;
  std::size_t sends = 0;
  for (std::size_t w = 0; w < slotsToSend_.size(); ++w) {
    for (uint64_t bits = slotsToSend_[w]; bits != 0; bits &= bits - 1) {
      const std::size_t slot = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
      if (slot >= slots_.size() || slots_[slot] == nullptr) continue;
      const std::size_t taken = slots_[slot]->SendQueued(false);
      lines += taken;
      sends += taken > 0 ? 1 : 0;
    }
  }
  // Lines that other writes took with them (a relay, a reply) do not count: those sends were
  // not the journal's.
  journalBurst_ = sends > 0 && lines >= kJournalBurst * sends;
  journalSentAt_ = std::chrono::steady_clock::now();
  // Every connection named up to there has taken its lines (here or in a write of its own).
  journal_.Trim(upTo);
}

void EventLoop::PostResume(std::shared_ptr<Connection> conn) {
  if (resumes_.Post(std::move(conn))) Wake();
}

void EventLoop::RunPostedResumes() {
  resumes_.TakeInto(resuming_);
  for (auto& conn : resuming_) {
    // Only a connection this loop still holds; one that ended meanwhile is gone or draining.
    if (Holds(*conn) && !conn->inReadyList) Handle(conn, 0);
  }
  resuming_.clear();
}

void EventLoop::DisconnectAll() {
  disconnectAll_.store(true, std::memory_order_release);
  Wake();
}

void EventLoop::SetInterest(Connection& conn, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &conn;
  ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, conn.fd_, &ev);
}

void EventLoop::Link(std::shared_ptr<Connection> conn) {
  const auto [id, start] = journal_.Join(this);
  conn->JoinJournal(id.slot, start);
  if (slots_.size() <= id.slot) slots_.resize(id.slot + 1, nullptr);
  slots_[id.slot] = conn.get();
  if (first_ != nullptr) first_->loopPrev_ = conn.get();
  conn->loopNext_ = std::move(first_);
  first_ = std::move(conn);
}

void EventLoop::TakeAdopted(TimePoint now) {
  adopted_.TakeInto(adopting_);
  for (Adopted& adopted : adopting_) AdoptOne(adopted, now);
  adopting_.clear();
}

void EventLoop::AdoptOne(Adopted& adopted, TimePoint now) {
  auto& [fd, peer, slot] = adopted;
  std::shared_ptr<Connection> conn;
  try {
    // From the slabs: connections outlive the buffers their logins churn through.
    conn = std::allocate_shared<Connection>(SlabAllocator<Connection>(), fd, std::move(peer));
  } catch (const std::exception& e) {
    ::close(fd);  // out of memory: this connection is closed, the others go on
    count_.fetch_sub(1, std::memory_order_acq_rel);
    LogCaughtError("a new connection from " + peer + " was closed", e.what());
    return;
  }
  conn->AttachLoop(this);
  conn->addressSlot = std::move(slot);
  conn->adoptedAt = now;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = conn.get();
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    count_.fetch_sub(1, std::memory_order_acq_rel);
    LogCaughtError("a new connection from " + conn->PeerAddress() + " was closed",
                   std::strerror(errno));
    return;  // the Connection closes the descriptor
  }
  try {
    if (limiter_ != nullptr) limiter_->Register(conn);
  } catch (const std::exception& e) {
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    if (limiter_ != nullptr) limiter_->Unregister(conn.get());
    count_.fetch_sub(1, std::memory_order_acq_rel);
    LogCaughtError("a new connection from " + conn->PeerAddress() + " was closed", e.what());
    return;  // the Connection closes the descriptor
  }
  Link(conn);
  if (disconnectAll_.load(std::memory_order_acquire)) conn->RequestStop();
  try {
    handlers_.OnConnect(*conn, sink_);
  } catch (const std::exception& e) {
    conn->Disconnect();
    LogCaughtError("the connect handling of " + conn->PeerAddress() + " failed", e.what());
  } catch (...) {
    conn->Disconnect();
    LogCaughtError("the connect handling of " + conn->PeerAddress() + " failed", "unknown error");
  }
  if (disconnectAll_.load(std::memory_order_acquire)) conn->Disconnect();
}

int EventLoop::PlanWait(bool& sendFirst) {
  NoticeJournal();
  // A line that is not to wait came after the pass: another pass sends it now.
  int wait = journalPrompt_.load(std::memory_order_acquire) ? 0 : WaitMs();
  // In a burst of broadcasts the journal's lines wait their time even in an idle loop.
  journalNow_ = journalWaiting_ && !journalBurst_;
  if (journalWaiting_ && journalBurst_ && wait > 0) {
    const auto left = journalSince_ + kDeferMaxAge - std::chrono::steady_clock::now();
    wait = std::min<int>(wait, static_cast<int>(std::max<int64_t>(
                                   0, std::chrono::ceil<std::chrono::milliseconds>(left).count())));
  }
  sendFirst = journalNow_;
  return wait;
}

void EventLoop::SendWaiting() {
  if (journalNow_) FlushJournal();
  journalNow_ = false;
}

int EventLoop::TakeEvents(epoll_event* events, int max, int waitMs) {
  return ::epoll_wait(epollFd_, events, max, waitMs);
}

bool EventLoop::RunUntil(const std::function<bool()>& handBack) {
  epoll_event events[kMaxEvents];
  while (!stop_.load(std::memory_order_acquire)) {
    bool sendFirst = false;
    const int wait = PlanWait(sendFirst);
    int n = 0;
    if (sendFirst && wait > 0) {
      // About to block: what waited goes out first, unless events are already there.
      n = TakeEvents(events, kMaxEvents, 0);
      if (n == 0) {
        SendWaiting();
        n = TakeEvents(events, kMaxEvents, wait);
      }
    } else {
      n = TakeEvents(events, kMaxEvents, wait);
    }
    if (n < 0 && errno != EINTR) return false;
    RunPass(events, std::max(n, 0));
    if (handBack && handBack()) return true;
  }
  return false;
}

void EventLoop::Run() {
  RunUntil(nullptr);
  CloseHeld();
}

void EventLoop::RunPass(epoll_event* events, int n) {
  tRunningLoop = this;
  if (!running_) {
    running_ = true;
    if (limiter_ != nullptr) limits_ = limiter_->Current();
    lastSweep_ = std::chrono::steady_clock::now();
  }
  // One clock reading per pass, after the wait: what the pass handles takes microseconds.
  const auto now = std::chrono::steady_clock::now();
  // The wake-up is read before the posted work it announces is taken: one posted while this
  // pass runs then wakes the next pass instead of being read away unseen (it would wait for
  // the next event or the idle timeout).
  for (int i = 0; i < n; ++i) {
    if (events[i].data.ptr != nullptr) continue;
    uint64_t value;
    [[maybe_unused]] ssize_t r = ::read(wakeFd_, &value, sizeof value);
    break;
  }
  RunPostedFlushes();
  RunPostedResumes();
  for (int i = 0; i < n; ++i) {
    auto* conn = static_cast<Connection*>(events[i].data.ptr);
    // The wake-up, or a connection released earlier in this pass (kept alive until its end).
    if (conn == nullptr || !Holds(*conn)) continue;
    Handle(conn->shared_from_this(), events[i].events);  // kept alive while handled
  }
  TakeAdopted(now);
  if (!disconnectAllDone_ && disconnectAll_.load(std::memory_order_acquire)) {
    disconnectAllDone_ = true;
    for (Connection* conn = first_.get(); conn != nullptr; conn = conn->loopNext_.get()) {
      conn->RequestStop();
      conn->Disconnect();
    }
  }
  if (!held_.empty() && now >= nextResume_) ResumeHeld(now);
  // Connections with lines still buffered get their next share.
  for (std::size_t k = ready_.size(); k > 0; --k) {
    auto conn = ready_.front().lock();
    ready_.pop_front();
    if (!conn) continue;
    conn->inReadyList = false;
    if (!Holds(*conn)) continue;
    Handle(conn, 0);
  }
  if (now - lastSweep_ >= std::chrono::milliseconds(kIdleWaitMs)) {
    lastSweep_ = now;
    Sweep();
  }
  batch_.Flush();  // what this pass wrote goes out now, one write per connection
  EndPass();
  DropReleased();  // no event of this pass is left to look at them
  lastPassEnd_ = std::chrono::steady_clock::now();
  busyNs_.store(busyNs_.load(std::memory_order_relaxed) +
                    static_cast<uint64_t>(std::chrono::nanoseconds(lastPassEnd_ - now).count()),
                std::memory_order_relaxed);
}

void EventLoop::EndPass() {
  // Lines that are not to wait go now; busy for a while, what waited goes out now anyway.
  if (journalPrompt_.exchange(false, std::memory_order_acq_rel)) {
    NoticeJournal();
    FlushJournal();
  } else if (journalWaiting_ && std::chrono::steady_clock::now() - journalSince_ >= kDeferMaxAge) {
    FlushJournal();
  }
  for (EventLoop* loop : toWake_) loop->Wake();
  toWake_.clear();
  tRunningLoop = nullptr;
}

void EventLoop::CloseHeld() {
  // Whatever is left when the loop ends is closed without its handlers.
  DropReleased();
  while (first_ != nullptr) {
    // One at a time from the front: dropping the first whole would free the list recursively.
    std::shared_ptr<Connection> conn = std::move(first_);
    first_ = std::move(conn->loopNext_);
    if (first_ != nullptr) first_->loopPrev_ = nullptr;
    if (limiter_ != nullptr) limiter_->Unregister(conn.get());
    conn->CloseSocket();
    conn->addressSlot.Reset();
  }
  count_.store(0, std::memory_order_release);
}

void EventLoop::Sweep() {
  const auto now = std::chrono::steady_clock::now();
  FanOut::ReleaseIdleLists();
  // Freed output buffers stay inside the allocator's arenas, scattered between long-lived records,
  // so a server that has sent big user lists would keep that memory resident: return the free
  // pages now and then, when big buffers have been freed.
  if (now - lastTrim_ >= kTrimInterval && TakeFreedBuffersToTrim()) {
    lastTrim_ = now;
    TrimHeap();
  }
  if (limiter_ != nullptr) {
    const NetLimits fresh = limiter_->Current();
    if (!(fresh == limits_)) nextResume_ = now;  // held connections look at the new rate
    limits_ = fresh;
  }
  const auto loginTimeout = limits_.loginTimeout;
  std::vector<std::shared_ptr<Connection>> due;
  for (Connection* conn = first_.get(); conn != nullptr; conn = conn->loopNext_.get()) {
    if (loginTimeout.count() > 0 && !conn->disconnectHandled && !conn->LoggedIn() &&
        conn->Connected() && now - conn->adoptedAt >= loginTimeout) {
      conn->Disconnect();
      if (limiter_ != nullptr) {
        limiter_->Fired(LimitKind::kLoginTimeout, conn->PeerAddress(),
                        "closed, not logged in after " + std::to_string(loginTimeout.count()) + " s");
      }
    }
    if (conn->CheckSoftCap(now) && limiter_ != nullptr) {
      limiter_->Fired(LimitKind::kOutputLag, conn->PeerAddress(),
                      "dropped, it read under " + std::to_string(kLagProgressBytes >> 10) +
                          " KiB in " + std::to_string(kSoftCapGrace.count() / 1000) +
                          " s with over " + std::to_string(kOutputLagBytes >> 10) + " KiB owed");
    }
    conn->ReleaseIdleBuffer();
    conn->reader.ReleaseIfEmpty();
    if ((!conn->Connected() && !conn->disconnectHandled) ||
        (conn->disconnectHandled && now >= conn->drainDeadline)) {
      due.push_back(conn->shared_from_this());
    }
  }
  for (auto& conn : due) Handle(conn, 0);
  if (limiter_ != nullptr) limiter_->EnforceOutputBudget(limits_.maxQueuedOutput);
}

int EventLoop::WaitMs() const {
  if (!ready_.empty()) return 0;
  if (held_.empty()) return kIdleWaitMs;
  const auto now = std::chrono::steady_clock::now();
  if (nextResume_ - now >= std::chrono::milliseconds(kIdleWaitMs)) return kIdleWaitMs;
  if (nextResume_ <= now) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(nextResume_ - now).count());
}

void EventLoop::HoldForRate(Connection& conn, TimePoint now) {
  conn.rateHeld = true;
  conn.HoldInput(true);
  held_.push_back(conn.weak_from_this());
  nextResume_ = std::min(nextResume_, conn.bucket.CreditAt(now, limits_.commandRate));
  const bool newEpisode =
      conn.lastRateHold == TimePoint{} || now - conn.lastRateHold >= kRateHoldEpisode;
  conn.lastRateHold = now;
  if (newEpisode && limiter_ != nullptr) {
    limiter_->Fired(LimitKind::kCommandRate, conn.PeerAddress(),
                    "input held, over the command rate of " + std::to_string(limits_.commandRate) +
                        " a second (burst " + std::to_string(limits_.commandBurst) + ")");
  }
}

void EventLoop::ResumeHeld(TimePoint now) {
  nextResume_ = TimePoint::max();
  const int rate = limits_.commandRate;
  for (std::size_t i = 0; i < held_.size();) {
    auto conn = held_[i].lock();
    bool stillHeld = false;
    if (conn && conn->rateHeld) {
      if (!Holds(*conn) || conn->disconnectHandled) {
        conn->rateHeld = false;
      } else if (rate <= 0 || conn->bucket.HasCredit(now, rate, limits_.commandBurst)) {
        conn->rateHeld = false;
        conn->HoldInput(false);
        if (!conn->inReadyList) {  // its buffered lines first; the socket is read again after
          conn->inReadyList = true;
          ready_.push_back(conn);
        }
      } else {
        stillHeld = true;
        nextResume_ = std::min(nextResume_, conn->bucket.CreditAt(now, rate));
      }
    }
    if (stillHeld) {
      ++i;
    } else {
      held_[i] = std::move(held_.back());
      held_.pop_back();
    }
  }
}

void EventLoop::Handle(const std::shared_ptr<Connection>& conn, uint32_t events) {
  try {
    HandleEvent(conn, events);
  } catch (const std::exception& e) {
    // Out of memory reading or queueing for this connection: it ends (its disconnect handling
    // runs at the next sweep) and the loop goes on with the others.
    conn->Abort();
    LogCaughtError("the connection from " + conn->PeerAddress() + " was closed", e.what());
  }
}

void EventLoop::HandleEvent(const std::shared_ptr<Connection>& conn, uint32_t events) {
  if (conn->disconnectHandled) {
    // Only queued output is left to send.
    if (!conn->Flush() || conn->PendingBytes() == 0 ||
        std::chrono::steady_clock::now() >= conn->drainDeadline || (events & (EPOLLHUP | EPOLLERR))) {
      Release(conn);
    }
    return;
  }
  if (events & EPOLLOUT) conn->Flush();
  // Reported whatever the interest: a held connection whose peer is gone has its few buffered
  // lines handled now, since waiting would only spin on the report.
  if (events & (EPOLLHUP | EPOLLERR)) conn->hungUp = true;
  if (conn->Connected() && !conn->peerClosed && (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) &&
      !conn->inReadyList && (!conn->rateHeld || conn->hungUp)) {
    ReadFrom(*conn);
  }
  // Reading held (HoldReading) waits, even past the end of the stream: buffered lines still count.
  if (conn->Connected() && conn->ReadingHeld()) return;
  bool more = false;
  if (conn->Connected()) more = HandleLines(*conn);
  if (conn->Connected() && conn->ReadingHeld()) return;  // a line just held it
  // A held connection's buffered lines still count, even once its client has sent its last.
  if (!conn->Connected() || (conn->peerClosed && !more && !conn->rateHeld)) {
    Finish(conn);
    return;
  }
  if (more && !conn->inReadyList) {
    conn->inReadyList = true;
    ready_.push_back(conn);
  }
}

void EventLoop::ReadFrom(Connection& conn) {
  char buffer[kReadChunk];
  const ssize_t n = ::recv(conn.fd(), buffer, sizeof buffer, 0);
  if (n > 0) {
    ThreadCounts::Add(count_slot::kBytesReceived, static_cast<uint64_t>(n));
    conn.reader.Feed(std::string_view(buffer, static_cast<std::size_t>(n)));
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    conn.peerClosed = true;
  }
}

bool EventLoop::HandleLines(Connection& conn) {
  if (conn.rateHeld) {
    if (!conn.hungUp) return false;  // resumes once it has credit
    conn.rateHeld = false;
    conn.HoldInput(false);
  }
  const int rate = conn.hungUp ? 0 : limits_.commandRate;
  // One reading of the clock per share: the credit a few microseconds earn is nothing.
  const auto now = rate > 0 ? std::chrono::steady_clock::now() : TimePoint{};
  for (int handled = 0; handled < kLinesPerWake; ++handled) {
    if (!conn.Connected()) return false;
    if (conn.InputPaused()) return false;  // resumes when its output drains
    if (conn.ReadingHeld()) return false;  // ResumeReading brings it back
    std::string_view line;
    switch (conn.reader.Next(line)) {
      case LineReader::Result::kNeedMore:
        return false;
      case LineReader::Result::kTooLong:
        if (limiter_ != nullptr) {
          limiter_->Fired(LimitKind::kLineLength, conn.PeerAddress(),
                          "closed, a line longer than " + std::to_string(kMaxLineBytes) + " bytes");
        }
        conn.Disconnect();
        return false;
      case LineReader::Result::kLine: {
        std::size_t others = 0;
        const LineSink out(batch_, conn, others);
        try {
          handlers_.OnLine(conn, line, out);
        } catch (...) {
          conn.Disconnect();
        }
        if (rate > 0) {
          // A line costs what it makes others receive, and at least one.
          if (!conn.bucket.Take(std::max<std::size_t>(others, 1), now, rate, limits_.commandBurst)) {
            HoldForRate(conn, now);
            return false;
          }
        }
        break;
      }
    }
  }
  return conn.Connected();
}

void EventLoop::Finish(const std::shared_ptr<Connection>& conn) {
  conn->Disconnect();
  try {
    handlers_.OnDisconnect(*conn, sink_);
  } catch (const std::exception& e) {
    LogCaughtError("the disconnect handling of " + conn->PeerAddress() + " failed", e.what());
  } catch (...) {
    LogCaughtError("the disconnect handling of " + conn->PeerAddress() + " failed", "unknown error");
  }
  conn->disconnectHandled = true;
  conn->drainDeadline = std::chrono::steady_clock::now() + kDrainLimit;
  count_.fetch_sub(1, std::memory_order_acq_rel);
  if (conn->PendingBytes() == 0) {
    Release(conn);
  } else {
    conn->StopReading();
  }
}

void EventLoop::Release(const std::shared_ptr<Connection>& conn) {
  if (!Holds(*conn)) return;
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, conn->fd(), nullptr);
  if (limiter_ != nullptr) limiter_->Unregister(conn.get());
  conn->CloseSocket();
  conn->addressSlot.Reset();  // the address may open another
  if (conn->journalSlot_ != Connection::kNoJournalSlot) {
    slots_[conn->journalSlot_] = nullptr;
    journal_.Leave(conn->journalSlot_);
  }
  // Out of the list, into the released ones (linked through loopNext_ alone, so not held).
  Connection* const prev = conn->loopPrev_;
  std::shared_ptr<Connection>& owner = prev != nullptr ? prev->loopNext_ : first_;
  std::shared_ptr<Connection> self = std::move(owner);
  owner = std::move(self->loopNext_);
  if (owner != nullptr) owner->loopPrev_ = prev;
  self->loopPrev_ = nullptr;
  self->loopNext_ = std::move(released_);
  released_ = std::move(self);
}

void EventLoop::DropReleased() {
  while (released_ != nullptr) {  // one at a time: dropping the first whole would recurse
    std::shared_ptr<Connection> conn = std::move(released_);
    released_ = std::move(conn->loopNext_);
  }
}

}  // namespace korvane
