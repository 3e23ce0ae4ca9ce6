// The stored-messages file: an SQLite database that follows the list in memory, so stored
// messages survive a restart, a crash or a kill. The list stays what commands and workers read;
// the file is only written (by StoredWriter's thread) and read back at start-up.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "stored/stored_messages.h"

struct sqlite3;
struct sqlite3_stmt;

namespace korvane {

// A file that cannot be opened, is not a stored-messages database, or is from a newer server.
// The message names the path.
class StoredFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the start would refuse about this stored-messages file, in the words of its error (naming
// the path), or "" when a start could open it. Changes nothing: a missing file is not created, an
// older schema is not brought up to date. For --check-config.
std::string StoredFileProblem(const std::string& path);

// One change for the file: the row of a message to write (insert or replace), or, with no row,
// the key whose row goes.
using StoredChanges = std::map<uint64_t, std::optional<TStoredMessages>>;

// Thread safety: used by one thread at a time (the start-up thread, then the writer); only
// LimitPages (tests) may come from another, since the handle is opened serialized.
class StoredDatabase {
 public:
  // Version 1: the messages table. Version 2: adds stored_time.
  static constexpr int kSchemaVersion = 2;
  static constexpr int32_t kApplicationId = 0x4B764D73;  // "KvMs": marks our files

  // Opens the file, creating it when missing, and brings an older schema up to date. Throws
  // StoredFileError. The file is held for this server alone until it is closed (a lock of its
  // own, so other readers, an online backup among them, may still read it).
  explicit StoredDatabase(std::string path);
  ~StoredDatabase();
  StoredDatabase(const StoredDatabase&) = delete;
  StoredDatabase& operator=(const StoredDatabase&) = delete;

  const std::string& path() const { return path_; }
  // Every message, in the order they were stored. Throws StoredFileError.
  std::vector<TStoredMessages> Load();
  // The changes in one transaction; false (everything rolled back) with the reason in error.
  bool Apply(const StoredChanges& changes, std::string& error);
  // Rows that the last Apply that succeeded inserted, replaced or deleted (0: it wrote nothing).
  int64_t RowsChangedByLastApply() const { return lastChanged_; }
  // False when the path no longer names the file that was opened (removed or replaced).
  bool StillAtPath() const;
  // Caps the file at this many pages of 4 KiB (tests: a disk that fills).
  void LimitPages(int pages);

 private:
  [[noreturn]] void Fail(const std::string& what);
  [[noreturn]] void FailErrno(const std::string& what, int error);
  // Refuses, naming the cause, a path that is no regular file, an empty file, a file that cannot
  // be read or written, or one in a directory that does not exist or cannot be written.
  void CheckFileBeforeOpen();
  // The one-server lock (flock on the file), held until the file is closed.
  void HoldServerLock();
  void Exec(const char* sql);
  int PragmaInt(const char* pragma);
  void CreateOrUpgrade();

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* put_ = nullptr;
  sqlite3_stmt* erase_ = nullptr;
  int64_t lastChanged_ = 0;
  int lockFd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace korvane
