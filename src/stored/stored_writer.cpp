/*
 * Writes row changes to the database on a thread of its own, so that callers only queue them. Put
 * and Erase record the change under its key and return a rising ticket; Run takes the whole queue
 * as one batch, commits it with the lock released, and then advances the counters the tickets are
 * compared with. A caller learns the outcome through a callback given to WhenWritten or by
 * blocking in Wait. A failed batch goes back into the queue and is tried again after a pause.
 * Start must come before waiting on a ticket is of use, and destruction stops the thread after a
 * last try.
 */
#include "stored/stored_writer.h"

#include <algorithm>
#include <utility>

#include "common/log.h"
#include "stored/tuning.h"

namespace korvane {

StoredWriter::StoredWriter(std::unique_ptr<StoredDatabase> db)
    : db_(std::move(db)), path_(db_->path()) {}

// The stop request makes Run try a queue that is not empty once more, so the join lasts until that
// commit and the remaining callbacks are done.
StoredWriter::~StoredWriter() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::vector<TStoredMessages> StoredWriter::Load() { return db_->Load(); }

void StoredWriter::Start() {
  {
    // Set before the thread exists, so a WhenWritten that follows Start registers its waiter
    // instead of being answered false at once.
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

// Only the latest change for a key is kept: a Put and then an Erase of key 7 leave one removal,
// yet use up two tickets.
StoredWriter::Ticket StoredWriter::QueueLocked(uint64_t key, std::optional<TStoredMessages> row) {
  queued_.insert_or_assign(key, std::move(row));
  return ++issued_;
}

StoredWriter::Ticket StoredWriter::Put(const TStoredMessages& row) {
  Ticket ticket;
  {
    std::lock_guard lock(mutex_);
    ticket = QueueLocked(row.Key, row);
  }
  changed_.notify_one();
  return ticket;
}

StoredWriter::Ticket StoredWriter::Erase(uint64_t key) {
  Ticket ticket;
  {
    std::lock_guard lock(mutex_);
    ticket = QueueLocked(key, std::nullopt);
  }
  changed_.notify_one();
  return ticket;
}

// Calls done at once on the caller's thread, with mutex_ released, when the ticket is already
// written or the thread is not running. Otherwise Run calls it later on the writer's thread, with
// false if the patience ends first.
void StoredWriter::WhenWritten(Ticket ticket, Done done) {
  bool written;
  {
    std::lock_guard lock(mutex_);
    written = writtenUpTo_ >= ticket;
    if (!written && running_) {
      // The ticket's own commit (queued or running) brings the thread round to its deadline.
      waiting_.emplace(ticket, Waiter{std::chrono::steady_clock::now() + patience_, std::move(done)});
      return;
    }
  }
  done(written);
}

bool StoredWriter::Wait(Ticket ticket) {
  std::unique_lock lock(mutex_);
  if (!running_ && !ended_) return writtenUpTo_ >= ticket;  // never started
  // Returns after the first try that covers the ticket, even a failed one, which gives false
  // although the change stays queued. A callback on the writer's thread must not wait here for a
  // new ticket, because that same thread has to advance settledUpTo_.
  tried_.wait(lock, [&] { return settledUpTo_ >= ticket || ended_; });
  return writtenUpTo_ >= ticket;
}

bool StoredWriter::Flush() {
  Ticket last;
  {
    std::lock_guard lock(mutex_);
    last = issued_;
  }
  return Wait(last);
}

void StoredWriter::SetBeforeCommit(std::function<bool()> hook) {
  std::lock_guard lock(mutex_);
  beforeCommit_ = std::move(hook);
}

void StoredWriter::LimitPages(int pages) {
  // The database is opened serialized, so this may come from another thread between commits.
  db_->LimitPages(pages);
}

void StoredWriter::SetPatience(std::chrono::milliseconds patience) {
  std::lock_guard lock(mutex_);
  patience_ = patience;
}

uint64_t StoredWriter::FailedCommits() const {
  std::lock_guard lock(mutex_);
  return failedCommits_;
}

std::chrono::steady_clock::time_point StoredWriter::EarliestDeadlineLocked() const {
  auto earliest = std::chrono::steady_clock::time_point::max();
  for (const auto& [ticket, waiter] : waiting_) earliest = std::min(earliest, waiter.deadline);
  return earliest;
}

// Takes the finished waiters out of waiting_, so each is answered once and the caller can run the
// callbacks after unlocking. A written ticket counts as written even when its deadline has passed.
std::vector<std::pair<StoredWriter::Done, bool>> StoredWriter::SettledWaitersLocked(
    std::chrono::steady_clock::time_point now) {
  std::vector<std::pair<Done, bool>> settled;
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    const bool written = writtenUpTo_ >= it->first;
    if (written || now >= it->second.deadline) {
      if (!written) ++givenUp_;
      settled.emplace_back(std::move(it->second.done), written);
      it = waiting_.erase(it);
    } else {
      ++it;
    }
  }
  return settled;
}

void StoredWriter::Run(std::stop_token stop) {
  using Steady = std::chrono::steady_clock;
  // Changes put back by a failed commit are not fresh, as their tickets were tried already; they
  // wait for retryAt_.
  const auto fresh = [this] { return issued_ > triedUpTo_; };
  auto lastPathCheck = Steady::now();
  bool failing = false;
  bool movedReported = false;
  auto lastFailureLog = Steady::time_point{};
  std::unique_lock lock(mutex_);
  for (;;) {
    // Wait for new changes; a queue left by a failed commit is tried again when its pause ends,
    // and a waiter whose patience ends is told.
    bool retryDue = false;
    while (!fresh() && !stop.stop_requested()) {
      auto until = Steady::time_point::max();
      if (!queued_.empty()) until = retryAt_;
      until = std::min(until, EarliestDeadlineLocked());
      if (until == Steady::time_point::max()) {
        changed_.wait(lock, stop, fresh);
      } else if (!changed_.wait_until(lock, stop, until, fresh) && Steady::now() >= until) {
        retryDue = !queued_.empty() && Steady::now() >= retryAt_;
        break;
      }
    }
    const bool stopping = stop.stop_requested();
    // Stopping overrides the retry pause, so changes left by a failed commit still get a last try.
    if (queued_.empty() || (!fresh() && !retryDue && !stopping)) {
      // Nothing to commit now: only waiters whose patience ended.
      auto settled = SettledWaitersLocked(Steady::now());
      // Callbacks may call Put or Erase, which lock mutex_, so they must run with it released.
      lock.unlock();
      for (auto& [fn, written] : settled) fn(written);
      lock.lock();
      // Tested after the callbacks, since they may have queued changes that still need a commit.
      if (stopping && queued_.empty()) break;
      continue;
    }
    StoredChanges batch;
    batch.swap(queued_);
    // Read under the same lock as the swap, so the batch holds every unwritten change up to this
    // ticket. If tickets up to 5 failed and 8 is now the last issued, one success marks all of
    // them written.
    const Ticket upTo = issued_;
    const auto hook = beforeCommit_;
    lock.unlock();

    std::string error;
    bool ok;
    bool wroteRows = false;
    if (hook && !hook()) {
      ok = false;
      error = "commit refused by the test hook";
    } else {
      ok = db_->Apply(batch, error);
      wroteRows = ok && db_->RowsChangedByLastApply() > 0;
    }
    bool moved = false;
    const auto now = Steady::now();
    if (ok && now - lastPathCheck >= kPathCheckInterval) {
      lastPathCheck = now;
      moved = !db_->StillAtPath();
    }

    lock.lock();
    std::size_t kept = 0;
    if (ok) {
      writtenUpTo_ = upTo;
      retryPause_ = std::chrono::milliseconds(0);
    } else {
      // Anything queued meanwhile is newer than the failed batch for the same key.
      for (auto& [key, row] : batch) queued_.try_emplace(key, std::move(row));
      kept = queued_.size();
      ++failedCommits_;
      // Someone waits: try often within the patience. Nobody does: back off.
      retryPause_ = waiting_.empty()
                        ? std::clamp(retryPause_ * 2, kFirstRetryPause, kLongestRetryPause)
                        : std::max(patience_ / 10, kShortestRetryPause);
      // With nobody waiting, a first pause of 0 doubles to 0 and the clamp lifts it to
      // kFirstRetryPause; further failures double it up to the longest. With a waiter, a patience
      // of 2000 ms gives 200 ms, unless kShortestRetryPause is longer.
      retryAt_ = now + retryPause_;
    }
    // Advanced after a failure too; otherwise fresh() would stay true and the loop would retry
    // without any pause.
    triedUpTo_ = upTo;
    auto done = SettledWaitersLocked(now);
    const uint64_t givenUp = givenUp_;
    if ((ok && wroteRows) || !failing || now - lastFailureLog >= kFailureLogInterval) givenUp_ = 0;
    const auto patience = patience_;
    lock.unlock();
    // Callbacks and log first: whoever waits for this commit may count on both being done.
    for (auto& [fn, written] : done) fn(written);
    if (!ok && !failing) {
      lastFailureLog = now;
      Log(LogLevel::kError, "stored messages: cannot write " + path_ + ": " + error + "; " +
                                std::to_string(kept) +
                                " changes kept in memory and tried again; a 468 or 469 waits up "
                                "to " + std::to_string(patience.count()) +
                                " ms for its change, then fails");
    } else if (!ok && now - lastFailureLog >= kFailureLogInterval) {
      lastFailureLog = now;
      Log(LogLevel::kError, "stored messages: still cannot write " + path_ + ": " + error + "; " +
                                std::to_string(kept) + " changes not written, " +
                                std::to_string(givenUp) +
                                " commands failed for it since the last line");
    } else if (ok && failing && wroteRows) {
      Log(LogLevel::kInfo, "stored messages: " + path_ + " is written again" +
                               (givenUp != 0 ? "; " + std::to_string(givenUp) +
                                                   " commands failed for it since the last line"
                                             : std::string()));
    }
    // A commit that wrote no row (removals of rows never written) says nothing of the disk.
    if (!ok || wroteRows) failing = !ok;
    if (moved && !movedReported) {
      movedReported = true;
      Log(LogLevel::kError, "stored messages: " + path_ +
                                " was removed or replaced while the server runs; its messages are "
                                "written to the removed file and are lost at the next start");
    }
    lock.lock();
    // Advanced only after the callbacks and the log, which is what Wait relies on, while
    // writtenUpTo_ moved before them.
    settledUpTo_ = upTo;
    lock.unlock();
    tried_.notify_all();
    lock.lock();
    if (stopping) break;  // that was the last commit
  }
  // Cleared under the same lock that empties waiting_ below, so a later WhenWritten answers
  // directly instead of adding a waiter that no thread would serve.
  running_ = false;
  if (!queued_.empty()) {
    Log(LogLevel::kError, "stored messages: " + std::to_string(queued_.size()) +
                              " changes could not be written to " + path_ + " before the stop");
  }
  auto left = std::move(waiting_);
  waiting_.clear();
  const bool written = writtenUpTo_ >= issued_;
  const Ticket writtenUpTo = writtenUpTo_;
  lock.unlock();
  for (auto& [ticket, waiter] : left) waiter.done(written || writtenUpTo >= ticket);
  lock.lock();
  // Set last, so a Wait released by it returns after the remaining callbacks have run.
  ended_ = true;
  lock.unlock();
  tried_.notify_all();
}

}  // namespace korvane
