#include "stored/stored_db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvane {

namespace {

// Each step takes a file of schema version i + 1 to version i + 2; a new file runs them all.
constexpr const char* kUpgrades[] = {
    // 1: the messages, one row each; seq is the key, so reading by it gives the list's order.
    "CREATE TABLE stored_messages ("
    " seq INTEGER PRIMARY KEY,"
    " id INTEGER NOT NULL,"
    " sender BLOB NOT NULL,"
    " recipient BLOB NOT NULL,"
    " deliver_time REAL NOT NULL,"
    " expire_time REAL NOT NULL,"
    " text BLOB NOT NULL)",
    // 2: when each message was stored (unknown, 0, for the rows of older files).
    "ALTER TABLE stored_messages ADD COLUMN stored_time REAL NOT NULL DEFAULT 0",
};
static_assert(std::size(kUpgrades) == StoredDatabase::kSchemaVersion);

std::string_view Blob(sqlite3_stmt* stmt, int column) {
  const void* bytes = sqlite3_column_blob(stmt, column);
  const int size = sqlite3_column_bytes(stmt, column);
  if (bytes == nullptr || size <= 0) return {};
  return std::string_view(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

void BindText(sqlite3_stmt* stmt, int index, std::string_view text) {
  // Texts are bytes, not necessarily UTF-8: kept as blobs so they come back exactly.
  sqlite3_bind_blob(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// What an extended result code says failed, in words an operator can act on.
std::string FailedStep(int code) {
  switch (code) {
    case SQLITE_FULL:
      return "the disk is full";
    case SQLITE_IOERR_WRITE:
      return "a write failed: the disk may be full, or a file size limit reached";
    case SQLITE_IOERR_FSYNC:
    case SQLITE_IOERR_DIR_FSYNC:
      return "a sync to the disk failed";
    case SQLITE_IOERR_TRUNCATE:
      return "a truncation failed";
    case SQLITE_IOERR_SHORT_READ:
    case SQLITE_IOERR_READ:
      return "a read failed";
    case SQLITE_READONLY:
    case SQLITE_READONLY_DBMOVED:
      return "the file is read-only or was moved";
    default:
      return "code " + std::to_string(code);
  }
}

}  // namespace

namespace {

std::string DirectoryOf(const std::string& path) {
  return path.find('/') == std::string::npos
             ? std::string(".")
             : path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
}

// The start's checks before SQLite sees the path: what is wrong (without the path), or "".
std::string FileRefusal(const std::string& path) {
  const std::string dir = DirectoryOf(path);
  auto withErrno = [](const std::string& what, int error) {
    return what + ": " + std::strerror(error);
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int error = errno;
    if (error != ENOENT && error != ENOTDIR) return withErrno("cannot be reached", error);
    // Created by the open, which needs its directory.
    struct stat d {};
    if (::stat(dir.c_str(), &d) != 0 || !S_ISDIR(d.st_mode)) {
      return "cannot be created: its directory " + dir + " does not exist";
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
      return withErrno("cannot be created: its directory " + dir + " cannot be written", errno);
    }
    return {};
  }
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  // SQLite would take an empty file for a new database and start with no messages; the server
  // never leaves one (a new file has its schema at once), so it is a database that was emptied.
  struct stat wal {};
  if (st.st_size == 0 && !(::stat((path + "-wal").c_str(), &wal) == 0 && wal.st_size > 0)) {
    return "is empty (0 bytes): it is not a stored-messages database, or one that was truncated; "
           "restore it from a copy, or remove it to start with no stored messages";
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int error = errno;
    if (::access(path.c_str(), R_OK) != 0) return withErrno("cannot be read", error);
    return withErrno("cannot be written", error);
  }
  ::close(fd);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return withErrno("is in a directory the server cannot write (its -wal and -shm files go there)",
                     errno);
  }
  return {};
}

// What the schema marks say of a file: "" when this server reads it (perhaps after an upgrade).
std::string SchemaRefusal(int appId, int version, int objects) {
  if (appId != 0 && appId != StoredDatabase::kApplicationId) return "is not a stored-messages database";
  if (appId == 0 && objects != 0) return "is not a stored-messages database";  // someone else's
  if (version > StoredDatabase::kSchemaVersion) {
    return "was written by a newer server (schema " + std::to_string(version) +
           ", this one reads " + std::to_string(StoredDatabase::kSchemaVersion) + " and older)";
  }
  return {};
}

}  // namespace

StoredDatabase::StoredDatabase(std::string path) : path_(std::move(path)) {
  CheckFileBeforeOpen();
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    Fail("cannot be opened");
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, 500);  // a server that just ended may still hold it a moment
  // One server at a time: a second one on the same file fails at its start instead of mixing
  // its numbering with ours. An advisory lock of our own rather than SQLite's exclusive mode, so
  // that an online backup (sqlite3 FILE ".backup copy.db") can still read the file.
  HoldServerLock();
  if (const std::string refusal = SchemaRefusal(PragmaInt("PRAGMA application_id"), 0, 0);
      !refusal.empty()) {
    Fail(refusal);
  }
  {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &stmt, nullptr) != SQLITE_OK) {
      Fail("is not a stored-messages database");
    }
    const bool wal = sqlite3_step(stmt) == SQLITE_ROW &&
                     sqlite3_column_text(stmt, 0) != nullptr &&
                     std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                                 "wal") == 0;
    sqlite3_finalize(stmt);
    if (!wal) Fail("cannot be put in WAL mode");
  }
  // FULL: every commit is on the disk itself, so a stored message outlives a power cut too. The
  // writer commits many messages at once, so the sync is shared (see the README).
  Exec("PRAGMA synchronous=FULL");
  CreateOrUpgrade();
  const char* put =
      "INSERT OR REPLACE INTO stored_messages"
      " (seq, id, sender, recipient, deliver_time, expire_time, text, stored_time)"
      " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
  if (sqlite3_prepare_v2(db_, put, -1, &put_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db_, "DELETE FROM stored_messages WHERE seq = ?1", -1, &erase_,
                         nullptr) != SQLITE_OK) {
    Fail("cannot be prepared");
  }
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }
}

StoredDatabase::~StoredDatabase() {
  sqlite3_finalize(put_);
  sqlite3_finalize(erase_);
  sqlite3_close(db_);  // null is fine
  if (lockFd_ >= 0) ::close(lockFd_);
}

void StoredDatabase::CheckFileBeforeOpen() {
  const std::string refusal = FileRefusal(path_);
  if (!refusal.empty()) Fail(refusal);
}

std::string StoredFileProblem(const std::string& path) {
  const std::string prefix = "stored messages file " + path + " ";
  std::string refusal = FileRefusal(path);
  if (!refusal.empty()) return prefix + refusal;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};  // a new file: the start creates it
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return prefix + "cannot be opened";
  }
  auto pragma = [&](const char* sql, int& value) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) value = sqlite3_column_int(stmt, 0);
    sqlite3_finalize(stmt);
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
  };
  int appId = 0, version = 0, objects = 0;
  const bool read = pragma("PRAGMA application_id", appId) && pragma("PRAGMA user_version", version) &&
                    pragma("SELECT count(*) FROM sqlite_schema", objects);
  const int code = sqlite3_errcode(db) & 0xff;
  sqlite3_close(db);
  if (!read) {
    if (code == SQLITE_NOTADB) return prefix + "is not a stored-messages database";
    if (code == SQLITE_BUSY) return {};  // a running server holds it: the check cannot tell more
    return prefix + "cannot be read";
  }
  refusal = SchemaRefusal(appId, version, objects);
  return refusal.empty() ? std::string() : prefix + refusal;
}

void StoredDatabase::HoldServerLock() {
  lockFd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (lockFd_ < 0) FailErrno("cannot be opened", errno);
  // flock is apart from the fcntl locks SQLite takes, so it costs its readers nothing.
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) Fail("is in use by another process");
    FailErrno("cannot be locked", errno);
  }
}

void StoredDatabase::FailErrno(const std::string& what, int error) {
  Fail(what + ": " + std::strerror(error));
}

void StoredDatabase::Fail(const std::string& what) {
  std::string message = "stored messages file " + path_ + " " + what;
  if (db_ != nullptr && sqlite3_errcode(db_) != SQLITE_OK) {
    message += ": ";
    message += sqlite3_errmsg(db_);
  }
  // The constructor does not finish, so its destructor will not run: release here.
  if (db_ != nullptr) {
    sqlite3_finalize(put_);
    sqlite3_finalize(erase_);
    sqlite3_close(db_);
    put_ = erase_ = nullptr;
    db_ = nullptr;
  }
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
  throw StoredFileError(message);
}

void StoredDatabase::Exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    if ((sqlite3_errcode(db_) & 0xff) == SQLITE_NOTADB) Fail("is not a stored-messages database");
    if ((sqlite3_errcode(db_) & 0xff) == SQLITE_BUSY) Fail("is in use by another process");
    Fail(std::string("cannot be set up (") + sql + ")");
  }
}

int StoredDatabase::PragmaInt(const char* pragma) {
  sqlite3_stmt* stmt = nullptr;
  int value = 0;
  int rc = sqlite3_prepare_v2(db_, pragma, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) value = sqlite3_column_int(stmt, 0);
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    if ((sqlite3_errcode(db_) & 0xff) == SQLITE_NOTADB) Fail("is not a stored-messages database");
    if ((sqlite3_errcode(db_) & 0xff) == SQLITE_BUSY) Fail("is in use by another process");
    Fail("cannot be read");
  }
  return value;
}

void StoredDatabase::CreateOrUpgrade() {
  // BEGIN IMMEDIATE takes the write lock now, so a file held by another server fails here.
  Exec("BEGIN IMMEDIATE");
  const int appId = PragmaInt("PRAGMA application_id");
  const int version = PragmaInt("PRAGMA user_version");
  const int objects = PragmaInt("SELECT count(*) FROM sqlite_schema");
  if (const std::string refusal = SchemaRefusal(appId, version, objects); !refusal.empty()) {
    Exec("ROLLBACK");
    Fail(refusal);
  }
  for (int step = version; step < kSchemaVersion; ++step) Exec(kUpgrades[step]);
  if (appId == 0) Exec(("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str());
  if (version != kSchemaVersion) {
    Exec(("PRAGMA user_version=" + std::to_string(kSchemaVersion)).c_str());
  }
  Exec("COMMIT");
}

std::vector<TStoredMessages> StoredDatabase::Load() {
  std::vector<TStoredMessages> rows;
  sqlite3_stmt* stmt = nullptr;
  const char* sql =
      "SELECT seq, id, sender, recipient, deliver_time, expire_time, text, stored_time"
      " FROM stored_messages ORDER BY seq";
  if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) Fail("cannot be read");
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    TStoredMessages m;
    m.Key = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
    m.Id = static_cast<int32_t>(sqlite3_column_int64(stmt, 1));
    m.Sender = Blob(stmt, 2);
    m.Recipient = Blob(stmt, 3);
    m.DeliverTime = sqlite3_column_double(stmt, 4);
    m.ExpireTime = sqlite3_column_double(stmt, 5);
    m.Text = Blob(stmt, 6);
    m.StoredTime = sqlite3_column_double(stmt, 7);
    rows.push_back(std::move(m));
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) Fail("cannot be read");
  return rows;
}

bool StoredDatabase::Apply(const StoredChanges& changes, std::string& error) {
  const auto failed = [&] {
    error = sqlite3_errmsg(db_);
    // SQLite's text for a full disk or a file size limit is "disk I/O error": say which step.
    error.append(" (").append(FailedStep(sqlite3_extended_errcode(db_))).append(")");
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  };
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return failed();
  }
  const sqlite3_int64 before = sqlite3_total_changes64(db_);
  for (const auto& [key, row] : changes) {
    sqlite3_stmt* stmt = row ? put_ : erase_;
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(key));
    if (row) {
      sqlite3_bind_int64(stmt, 2, row->Id);
      BindText(stmt, 3, row->Sender.view());
      BindText(stmt, 4, row->Recipient.view());
      sqlite3_bind_double(stmt, 5, row->DeliverTime);
      sqlite3_bind_double(stmt, 6, row->ExpireTime);
      BindText(stmt, 7, row->Text.view());
      sqlite3_bind_double(stmt, 8, row->StoredTime);
    }
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    if (rc != SQLITE_DONE) return failed();
  }
  const sqlite3_int64 changed = sqlite3_total_changes64(db_) - before;
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return failed();
  lastChanged_ = changed;
  return true;
}

bool StoredDatabase::StillAtPath() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return false;
  return st.st_dev == device_ && st.st_ino == inode_;
}

void StoredDatabase::LimitPages(int pages) {
  Exec(("PRAGMA max_page_count=" + std::to_string(pages)).c_str());
}

}  // namespace korvane
