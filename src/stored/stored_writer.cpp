#include "stored/stored_writer.h"

#include <algorithm>
#include <utility>

#include "common/log.h"
#include "stored/tuning.h"

namespace korvane {

StoredWriter::StoredWriter(std::unique_ptr<StoredDatabase> db)
    : db_(std::move(db)), path_(db_->path()) {}

StoredWriter::~StoredWriter() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

std::vector<TStoredMessages> StoredWriter::Load() { return db_->Load(); }

void StoredWriter::Start() {
  {
    std::lock_guard lock(mutex_);
    running_ = true;
  }
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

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

void StoredWriter::WhenTried(Ticket ticket, Done done) {
  bool written;
  {
    std::lock_guard lock(mutex_);
    if (triedUpTo_ < ticket && running_) {
      waiting_.emplace(ticket, std::move(done));
      return;
    }
    written = writtenUpTo_ >= ticket;
  }
  done(written);
}

bool StoredWriter::Wait(Ticket ticket) {
  std::unique_lock lock(mutex_);
  if (!running_ && !ended_) return writtenUpTo_ >= ticket;  // never started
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

uint64_t StoredWriter::FailedCommits() const {
  std::lock_guard lock(mutex_);
  return failedCommits_;
}

void StoredWriter::Run(std::stop_token stop) {
  using Steady = std::chrono::steady_clock;
  const auto fresh = [this] { return issued_ > triedUpTo_; };
  auto lastPathCheck = Steady::now();
  bool failing = false;
  bool movedReported = false;
  auto lastFailureLog = Steady::time_point{};
  std::unique_lock lock(mutex_);
  for (;;) {
    // Wait for new changes; a queue left by a failed commit is tried again when its pause ends.
    while (!fresh() && !stop.stop_requested()) {
      if (queued_.empty()) {
        changed_.wait(lock, stop, fresh);
      } else if (!changed_.wait_until(lock, stop, retryAt_, fresh) && Steady::now() >= retryAt_) {
        break;
      }
    }
    const bool stopping = stop.stop_requested();
    if (queued_.empty()) {
      if (stopping) break;
      continue;
    }
    StoredChanges batch;
    batch.swap(queued_);
    const Ticket upTo = issued_;
    const auto hook = beforeCommit_;
    lock.unlock();

    std::string error;
    bool ok;
    if (hook && !hook()) {
      ok = false;
      error = "commit refused by the test hook";
    } else {
      ok = db_->Apply(batch, error);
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
      retryPause_ = std::clamp(retryPause_ * 2, kFirstRetryPause, kLongestRetryPause);
      retryAt_ = now + retryPause_;
    }
    triedUpTo_ = upTo;
    std::vector<std::pair<Done, bool>> done;
    const auto last = waiting_.upper_bound(upTo);
    for (auto it = waiting_.begin(); it != last; ++it) {
      done.emplace_back(std::move(it->second), writtenUpTo_ >= it->first);
    }
    waiting_.erase(waiting_.begin(), last);
    const auto pause = retryPause_;
    lock.unlock();
    // Callbacks and log first: whoever waits for this commit may count on both being done.
    for (auto& [fn, written] : done) fn(written);
    // While commits keep failing (a flood of 468s onto a full disk), one line per 10 s is enough.
    if (!ok && (!failing || now - lastFailureLog >= kFailureLogInterval)) {
      lastFailureLog = now;
      Log(LogLevel::kError, "stored messages: cannot write " + path_ + ": " + error + "; " +
                                std::to_string(kept) + " changes kept in memory, tried again in " +
                                std::to_string(pause.count() / 1000) + " s or with the next change");
    } else if (failing) {
      Log(LogLevel::kInfo, "stored messages: " + path_ + " is written again");
    }
    failing = !ok;
    if (moved && !movedReported) {
      movedReported = true;
      Log(LogLevel::kError, "stored messages: " + path_ +
                                " was removed or replaced while the server runs; its messages are "
                                "written to the removed file and are lost at the next start");
    }
    lock.lock();
    settledUpTo_ = upTo;
    lock.unlock();
    tried_.notify_all();
    lock.lock();
    if (stopping) break;  // that was the last commit
  }
  running_ = false;
  if (!queued_.empty()) {
    Log(LogLevel::kError, "stored messages: " + std::to_string(queued_.size()) +
                              " changes could not be written to " + path_ + " before the stop");
  }
  auto left = std::move(waiting_);
  waiting_.clear();
  lock.unlock();
  for (auto& [ticket, fn] : left) fn(false);
  lock.lock();
  ended_ = true;
  lock.unlock();
  tried_.notify_all();
}

}  // namespace korvane
