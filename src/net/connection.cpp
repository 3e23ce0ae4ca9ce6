#include "net/connection.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>


#include "common/log.h"
#include "common/thread_counts.h"
#include "net/event_loop.h"

namespace korvane {

Connection::Connection(int fd, std::string peerAddress)
    : peerAddress_(std::move(peerAddress)), fd_(fd) {}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
  if (queuedTotal_ != nullptr) queuedTotal_->fetch_sub(accounted_, std::memory_order_relaxed);
}

void Connection::AttachLoop(EventLoop* loop) {
  loop_ = loop;
  armedInterest_ = EPOLLIN;
  if (NetLimiter* limiter = loop->limiter()) queuedTotal_ = &limiter->queuedOutput();
}

bool Connection::AccountLocked() {
  // The budget bounds memory: shared bytes are held once for every connection that owes them.
  const std::size_t now = queue_.OwnedPending();
  if (queuedTotal_ == nullptr || now == accounted_) return false;
  const bool grew = now > accounted_;
  if (grew) {
    queuedTotal_->fetch_add(now - accounted_, std::memory_order_relaxed);
  } else {
    queuedTotal_->fetch_sub(accounted_ - now, std::memory_order_relaxed);
  }
  accounted_ = static_cast<uint32_t>(now);
  return grew;
}

bool Connection::Write(std::string_view line) { return Put(line, nullptr, 0, 0, nullptr); }

bool Connection::WriteShared(SharedBytes bytes, std::size_t lines) {
  return Put({}, std::move(bytes), lines, 0, nullptr);
}

bool Connection::Put(std::string_view line, SharedBytes shared, std::size_t sharedLines,
                     std::size_t gatherLimit, bool* joined) {
  bool grew = false;
  bool ok;
  {
    std::lock_guard lock(outMutex_);
    ok = PutLocked(line, std::move(shared), sharedLines, gatherLimit, joined, grew);
  }
  // After the lock: the budget takes other connections' locks.
  if (grew) CheckBudget();
  return ok;
}

bool Connection::PutLocked(std::string_view line, SharedBytes shared, std::size_t sharedLines,
                           std::size_t gatherLimit, bool* joined, bool& grew) {
  CatchUpLocked();  // what was broadcast to it before goes first
  bool ok;
  if (shared) {
    // Counted by the caller: a login's user list is megabytes, too much to walk for a count.
    ThreadCounts::Add(count_slot::kLinesSent, static_cast<uint64_t>(sharedLines));
    bool unused = false;
    ok = QueueSharedLocked(std::move(shared), joined != nullptr, joined ? *joined : unused);
  } else if (joined != nullptr && GatherLocked(line, gatherLimit, *joined)) {
    // Counted at the batch's end, for what the socket did not take: a relayed line then costs
    // no update of the server-wide count, which every loop shares.
    ThreadCounts::Add(count_slot::kLinesSent);
    return true;
  } else {
    ok = WriteLocked(line);
    if (ok) ThreadCounts::Add(count_slot::kLinesSent);
  }
  grew = AccountLocked();
  return ok;
}

void Connection::CheckBudget() {
  // A queue that grew past the budget drops the largest queues now, not at the next sweep:
  // memory stays within the budget and a line or a batch's worth per writing thread.
  if (queuedTotal_ != nullptr) loop_->limiter()->CheckOutputBudget();
}

bool Connection::GatherLocked(std::string_view line, std::size_t gatherLimit, bool& joined) {
  // Shared bytes queued before do not count: they cost the batch no memory.
  if (closing_.load(std::memory_order_relaxed) || fd_ < 0 ||
      queue_.OwnedPending() + line.size() > gatherLimit || queue_.WouldPassHardCap(line.size()) ||
      (!gathered_ && weak_from_this().expired())) {  // a batch needs an owner to keep it alive
    return false;
  }
  if (!gathered_) gathered_ = joined = true;
  queue_.Append(line);
  NoteQueuedLocked();
  return true;
}

bool Connection::QueueSharedLocked(SharedBytes lines, bool gather, bool& joined) {
  if (!lines || !AdmitLocked(0)) return false;  // shared: the hard cap does not count them
  queue_.AppendShared(std::move(lines));
  NoteQueuedLocked();
  if (gather && (gathered_ || !weak_from_this().expired())) {  // a batch needs an owner
    if (!gathered_) gathered_ = joined = true;
    NoteLagLocked();
    return true;
  }
  if (!FlushLocked()) return false;
  NoteLagLocked();
  UpdateInterestLocked();
  return true;
}

bool Connection::AdmitLocked(std::size_t bytes) {
  if (closing_.load(std::memory_order_relaxed) || fd_ < 0) return false;
  if (bytes > 0 && queue_.WouldPassHardCap(bytes)) {
    // A client this far behind is not reading: drop it and what it was owed.
    if (NetLimiter* limiter = loop_ != nullptr ? loop_->limiter() : nullptr) {
      limiter->Fired(LimitKind::kOutputCap, peerAddress_,
                     "closed, its unsent output would pass the " +
                         std::to_string(kOutputHardCapBytes >> 20) + " MiB cap");
    }
    FailLocked(true);
    return false;
  }
  return true;
}

void Connection::NoteLagLocked() {
  // Starts the lag clock; the loop's sweep drops the connection once the grace is over.
  if (queue_.Pending() > kOutputLagBytes) queue_.NoteLag(std::chrono::steady_clock::now());
}

bool Connection::WriteLocked(std::string_view line) {
  if (!AdmitLocked(line.size())) return false;
  // What a batch gathered goes first: Send takes the pending bytes before the line.
  if (!queue_.Send(fd_, line)) {
    FailLocked(false);
    return false;
  }
  NoteQueuedLocked();
  NoteLagLocked();
  UpdateInterestLocked();
  return true;
}

void Connection::JoinJournal(uint32_t slot, uint64_t start) {
  std::lock_guard lock(outMutex_);
  journalSlot_ = slot;
  journalSeen_ = start;
}

JournalId Connection::journalId() const {
  if (journalSlot_ == kNoJournalSlot) return {};
  return JournalId{loop_, journalSlot_, loop_->journal().GenerationOf(journalSlot_)};
}

std::size_t Connection::CatchUpLocked() {
  if (journalSlot_ == kNoJournalSlot || closing_.load(std::memory_order_relaxed) || fd_ < 0) return 0;
  BroadcastJournal& journal = loop_->journal();
  if (journal.Tail() == journalSeen_) return 0;
  std::size_t over = 0;  // a line that would pass the hard cap; the rest are not taken
  std::size_t taken = 0;
  journalSeen_ = journal.CatchUp(journalSlot_, journalSeen_, [&](std::string_view line) {
    outMutex_.AssertHeld();
    if (over == 0 && queue_.WouldPassHardCap(line.size())) over = line.size();
    if (over != 0) return;
    queue_.Append(line);
    ++taken;
  });
  NoteQueuedLocked();
  if (taken > 0) ThreadCounts::Add(count_slot::kLinesSent, taken);
  if (over > 0) AdmitLocked(over);  // closes it, and logs: not under the journal's lock
  return taken;
}

std::size_t Connection::SendQueued(bool batchEnd) {
  std::size_t taken;
  bool grew;
  {
    std::lock_guard lock(outMutex_);
    taken = CatchUpLocked();
    if (batchEnd) gathered_ = false;
    // At a batch's end even with nothing left: a close that came meanwhile shuts the socket now.
    if (fd_ >= 0 && (batchEnd || queue_.Pending() > 0) && FlushLocked()) UpdateInterestLocked();
    NoteLagLocked();  // the journal's lines count for the grace as much as written ones
    grew = AccountLocked();
  }
  if (grew) CheckBudget();
  return taken;
}

bool Connection::FlushLocked() {
  if (!queue_.Send(fd_)) {
    FailLocked(false);
    return false;
  }
  // A Disconnect() that came while output was queued left the write side open for it.
  if (queue_.Pending() == 0 && closing_.load(std::memory_order_relaxed)) ShutdownLocked(SHUT_RDWR);
  return true;
}

void Connection::Disconnect() {
  std::lock_guard lock(outMutex_);
  CatchUpLocked();  // lines broadcast before still go out
  if (fd_ < 0 || closing_.exchange(true, std::memory_order_acq_rel)) return;
  // With output still queued only the read side goes: the loop wakes (end of stream), runs the
  // disconnect handling and keeps sending the rest for a short while.
  ShutdownLocked(queue_.Pending() == 0 ? SHUT_RDWR : SHUT_RD);
}

void Connection::Abort() {
  std::lock_guard lock(outMutex_);
  if (fd_ >= 0) FailLocked(true);
  AccountLocked();
}

void Connection::HoldReading() {
  std::lock_guard lock(outMutex_);
  holds_.fetch_add(1, std::memory_order_acq_rel);
  UpdateInterestLocked();
}

void Connection::ResumeReading() {
  {
    std::lock_guard lock(outMutex_);
    if (holds_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    UpdateInterestLocked();
  }
  // Lines already buffered bring no epoll event: the loop is told to look at this connection.
  if (loop_ != nullptr && !weak_from_this().expired()) loop_->PostResume(shared_from_this());
}

void Connection::FailLocked(bool dropOutput) {
  closing_.store(true, std::memory_order_release);
  if (dropOutput) queue_.Clear(true);
  ShutdownLocked(SHUT_RDWR);
}

std::size_t Connection::PendingBytes() const {
  std::lock_guard lock(outMutex_);
  return queue_.Pending();
}

std::size_t Connection::OwnedPendingBytes() const {
  std::lock_guard lock(outMutex_);
  return queue_.OwnedPending();
}

std::size_t Connection::OutputBufferBytes() const {
  std::lock_guard lock(outMutex_);
  return queue_.CapacityBytes();
}

void Connection::RequestStop() { stopRequested_.store(true, std::memory_order_release); }

bool Connection::Flush() {
  std::lock_guard lock(outMutex_);
  const bool ok = fd_ >= 0 && FlushLocked();
  if (ok) UpdateInterestLocked();
  AccountLocked();
  return ok;
}

void Connection::NoteQueuedLocked() {
  if (queue_.Pending() > kOutputSoftCapBytes) mayPause_.store(true, std::memory_order_relaxed);
}

bool Connection::InputPaused() {
  // Asked before every line: without the lock while the output has stayed under the cap since
  // the last look. A write by another thread that passes it is seen a line later at worst, as
  // it would be had it come just after a look under the lock.
  if (!mayPause_.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(outMutex_);
  const bool paused = queue_.Pending() > kOutputSoftCapBytes;
  if (paused != inputPaused_) {
    inputPaused_ = paused;
    UpdateInterestLocked();
  }
  if (!paused) mayPause_.store(false, std::memory_order_relaxed);
  return paused;
}

void Connection::ReleaseIdleBuffer() {
  std::lock_guard lock(outMutex_);
  queue_.ReleaseIfIdle();
}

bool Connection::CheckSoftCap(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(outMutex_);
  if (fd_ < 0 || !queue_.LagGraceOver(now)) return false;
  FailLocked(true);  // the loop logs it, with the limits' count
  AccountLocked();
  return true;
}

void Connection::HoldInput(bool held) {
  std::lock_guard lock(outMutex_);
  inputHeld_ = held;
  UpdateInterestLocked();
}

void Connection::StopReading() {
  std::lock_guard lock(outMutex_);
  readingStopped_ = true;
  UpdateInterestLocked();
}

void Connection::CloseSocket() {
  std::lock_guard lock(outMutex_);
  closing_.store(true, std::memory_order_release);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  queue_.Clear(true);
  AccountLocked();
}

void Connection::ShutdownLocked(int how) {
  if (fd_ >= 0) ::shutdown(fd_, how);
}

void Connection::UpdateInterestLocked() {
  if (loop_ == nullptr || fd_ < 0) return;
  uint32_t want = 0;
  if (!inputPaused_ && !readingStopped_ && !inputHeld_ &&
      !ReadingHeld()) want |= EPOLLIN;
  if (queue_.Pending() > 0) want |= EPOLLOUT;
  // Input paused by output that has drained since (sent by a batch's flush or another thread):
  // its lines may already be read and buffered, so no read event would come. One writable event
  // brings the loop back to them.
  if (inputPaused_ && !readingStopped_ && !inputHeld_ && queue_.Pending() <= kOutputSoftCapBytes) {
    want |= EPOLLOUT;
  }
  if (want == armedInterest_) return;
  armedInterest_ = static_cast<uint16_t>(want);
  loop_->SetInterest(*this, want);
}

}  // namespace korvane
