// The one thread that writes the stored-messages file. Changes are queued by the list (under its
// lock, in its order) and committed together: everything queued while a commit runs goes into
// the next one, so a storm of 468s costs one transaction and one sync per batch, and no event
// loop or lock holder ever waits for the disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "stored/stored_db.h"
#include "stored/tuning.h"

namespace korvane {

// Thread safety: every public member may be called from any thread. mutex_ is a leaf lock (it is
// taken under the stored-message list's lock, and nothing is taken under it); the database is
// touched by the writer thread alone once it runs.
//
// A commit that fails (disk full, an I/O error) keeps its changes queued, merged under anything
// newer for the same key, and tries them again: often while a command waits for one of them
// (WhenWritten), after a pause that grows from 1 s to 30 s when nobody does. A waiter whose change
// is still not written after the patience is told so, and undoes its change. The log says when
// writes start failing (with the reason), once a minute while they fail, and when they work again.
class StoredWriter {
 public:
  using Ticket = uint64_t;
  using Done = std::function<void(bool written)>;

  explicit StoredWriter(std::unique_ptr<StoredDatabase> db);
  ~StoredWriter();  // one last commit of what is queued, then the file is closed
  StoredWriter(const StoredWriter&) = delete;
  StoredWriter& operator=(const StoredWriter&) = delete;

  // Before the thread starts (start-up), with the rows of the file.
  std::vector<TStoredMessages> Load();
  void Start();

  // Queue a row to write, or a key whose row goes. Returns the change's ticket.
  Ticket Put(const TStoredMessages& row);
  Ticket Erase(uint64_t key);
  // done(true) runs on the writer thread once the ticket's change is in the file; done(false) once
  // it is still not after the patience, or the writer stops without it. At once, on this thread,
  // when it is already written or the thread is not running. The writer's lock is not held.
  void WhenWritten(Ticket ticket, Done done);
  // Waits until the commit that carried the ticket ended; true when it is in the file.
  bool Wait(Ticket ticket);
  // Waits until everything queued so far was tried; true when all of it is in the file.
  bool Flush();

  const std::string& path() const { return path_; }
  uint64_t FailedCommits() const;
  // Tests: a shorter patience than kCommitPatience (a disk that stays full, tested fast).
  void SetPatience(std::chrono::milliseconds patience);
  // Tests: runs on the writer thread before each commit; returning false fails that commit as a
  // disk error would (a slow or failing disk on demand).
  void SetBeforeCommit(std::function<bool()> hook);
  // Tests: caps the file at this many 4 KiB pages (a disk that fills).
  void LimitPages(int pages);

 private:
  struct Waiter {
    std::chrono::steady_clock::time_point deadline;
    Done done;
  };
  void Run(std::stop_token stop);
  Ticket QueueLocked(uint64_t key, std::optional<TStoredMessages> row);
  // Takes the waiters whose change is written (true) or past its deadline (false).
  std::vector<std::pair<Done, bool>> SettledWaitersLocked(std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::time_point EarliestDeadlineLocked() const;

  std::unique_ptr<StoredDatabase> db_;
  const std::string path_;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;  // new changes, or a stop request
  std::condition_variable tried_;        // a commit ended
  StoredChanges queued_;
  Ticket issued_ = 0;     // last ticket given out
  Ticket triedUpTo_ = 0;  // every ticket up to here was in a commit that ended
  Ticket writtenUpTo_ = 0;  // every ticket up to here is in the file
  Ticket settledUpTo_ = 0;  // tried, and the callbacks of its commit have run
  std::multimap<Ticket, Waiter> waiting_;
  std::chrono::steady_clock::time_point retryAt_{};
  std::chrono::milliseconds retryPause_{0};
  std::chrono::milliseconds patience_ = kCommitPatience;
  uint64_t failedCommits_ = 0;
  uint64_t givenUp_ = 0;  // waiters told false since the last failure line
  std::function<bool()> beforeCommit_;
  bool running_ = false;  // from Start until the thread leaves its loop
  bool ended_ = false;    // the thread has run its last callbacks

  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace korvane
