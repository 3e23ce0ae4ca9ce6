// The stored-messages file: what a restart finds, the files it refuses, an older schema, and
// writes that are slow or fail while the server runs.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "stored/delivery.h"
#include "stored/stored_db.h"
#include "stored/stored_writer.h"
#include "support/fake_client.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace korvane::testing {
namespace {

using Lines = std::vector<std::string>;

const std::string kTail = " 30-12-1899 x 31-12-2099 23:59:59 ";

// A server's context over a file that outlives it: each Server is one run of the server.
struct Server {
  explicit Server(const std::string& file, std::string_view extra = "")
      : fx("[General]\nStoredMessagesFile=" + file + "\n" + std::string(extra)) {
    OpenStoredMessages(fx.ctx());
  }
  StoredMessageList& list() { return fx.ctx().storedMessages; }
  StoredWriter& writer() { return *list().writer(); }
  void Store(FakeUser& user, std::string_view recipient, std::string_view text) {
    ASSERT_TRUE(fx.Send(user, "468 " + user.record->Nick.str() + " " + std::string(recipient) +
                                  kTail + std::string(text)));
  }
  Lines Listed(FakeUser& user) {
    fx.DrainAll();
    EXPECT_TRUE(fx.Send(user, "467"));
    return user.Lines();
  }
  ServerFixture fx;
};

class StoredFileTest : public ::testing::Test {
 protected:
  TempDir files;
  std::string file = files.path() + "/stored.db";
};

TEST_F(StoredFileTest, ARestartFindsTheSameMessagesAndNumbersOnAsIfItNeverStopped) {
  Lines before;
  {
    Server run(file);
    auto& alice = run.fx.Online("alice");
    run.Store(alice, "bob", "one");
    run.Store(alice, "bob", std::string("bytes \xff\x01 kept"));
    run.Store(alice, "carol", "three");
    ASSERT_TRUE(run.fx.Send(alice, "469 3"));  // the newest: its number is given out again
    ASSERT_TRUE(run.fx.Send(alice, "468 alice dave 01-01-2031 08:00:00 02-01-2031 09:30:05 timed"));
    ASSERT_TRUE(run.writer().Flush());
    before = run.Listed(alice);
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before[0], "487 3 alice dave 01-01-2031 08:00:00 02-01-2031 09:30:05 timed\r\n");
  }
  {
    Server run(file);
    auto& alice = run.fx.Online("alice");
    EXPECT_EQ(run.Listed(alice), before);
    run.Store(alice, "bob", "after the restart");
    {
      std::lock_guard lock(run.list().mutex);
      EXPECT_EQ(run.list().RecordsLocked().back().Id, 4);
    }
    // Everything goes: the next run starts numbering at 1, as a server that never stopped would.
    for (const char* id : {"1", "2", "3", "4"}) ASSERT_TRUE(run.fx.Send(alice, std::string("469 ") + id));
  }
  {
    Server run(file);
    auto& alice = run.fx.Online("alice");
    EXPECT_TRUE(run.Listed(alice).empty());
    run.Store(alice, "bob", "first again");
    std::lock_guard lock(run.list().mutex);
    EXPECT_EQ(run.list().RecordsLocked().back().Id, 1);
  }
}

TEST_F(StoredFileTest, DeliveryAndExpiryAreNotUndoneByARestart) {
  const TDateTime now = EncodeDateTime(2030, 6, 1, 10, 30, 0);
  {
    Server run(file);
    run.fx.ctx().now = [now] { return now; };
    auto& alice = run.fx.Online("alice");
    auto& bob = run.fx.Online("bob");
    run.Store(alice, "bob", "delivered");
    run.Store(alice, "carol", "waits for carol");
    ASSERT_TRUE(run.fx.Send(alice, "468 alice carol 30-12-1899 x 01-06-2030 10:29:59 expired"));
    DeliveryRun(run.fx.ctx());
    ExpiryRun(run.fx.ctx());
    EXPECT_EQ(bob.Lines(), Lines{"028 alice delivered\r\n"});
    ASSERT_TRUE(run.writer().Flush());
  }
  Server run(file);
  run.fx.ctx().now = [now] { return now; };
  auto& bob = run.fx.Online("bob");
  auto& carol = run.fx.Online("carol");
  DeliveryRun(run.fx.ctx());
  EXPECT_TRUE(bob.Lines().empty());
  EXPECT_EQ(carol.Lines(), Lines{"028 alice waits for carol\r\n"});
}

// The row of a message goes before its line is written: a delivery waits for the file, and a
// removal that cannot be written sends nothing (the message waits for a later run).
TEST_F(StoredFileTest, ADeliveryIsSentOnlyOnceItsRowIsGone) {
  Server run(file);
  auto& alice = run.fx.Online("alice");
  auto& bob = run.fx.Online("bob");
  run.Store(alice, "bob", "hello");
  ASSERT_TRUE(run.writer().Flush());

  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::once_flag once;
  run.writer().SetBeforeCommit([&, released] {
    std::call_once(once, [&] { entered.set_value(); });
    released.wait();
    return true;
  });
  auto delivery = std::async(std::launch::async, [&] { DeliveryRun(run.fx.ctx()); });
  entered.get_future().wait();
  // The removal is being written: nothing sent yet, and the others are not held up meanwhile.
  EXPECT_TRUE(bob.Lines().empty());
  EXPECT_EQ(run.Listed(alice).size(), 1u);
  release.set_value();
  delivery.get();
  EXPECT_EQ(bob.Lines(), Lines{"028 alice hello\r\n"});
  run.writer().SetBeforeCommit(nullptr);

  LogCapture log;
  run.Store(alice, "bob", "held back");
  ASSERT_TRUE(run.writer().Flush());
  run.writer().SetBeforeCommit([] { return false; });
  DeliveryRun(run.fx.ctx());
  EXPECT_TRUE(bob.Lines().empty());
  EXPECT_TRUE(log.Has("held back"));
  EXPECT_TRUE(log.Has("cannot write " + file));
  run.writer().SetBeforeCommit(nullptr);
  DeliveryRun(run.fx.ctx());
  EXPECT_EQ(bob.Lines(), Lines{"028 alice held back\r\n"});
}

// A 468 or a 469 holds its connection's input until its change is committed; other connections
// go on, and a 469 that changes nothing holds nothing.
TEST_F(StoredFileTest, AStoreHoldsOnlyItsOwnConnectionUntilTheRowIsWritten) {
  Server run(file);
  auto& alice = run.fx.Online("alice");
  auto& bob = run.fx.Online("bob");
  std::promise<void> release;
  auto released = release.get_future().share();
  run.writer().SetBeforeCommit([released] {
    released.wait();
    return true;
  });
  run.Store(alice, "bob", "slow disk");
  EXPECT_TRUE(alice.conn->ReadingHeld());
  // Bob is not held by alice's write: his list and his own store go on at once.
  EXPECT_TRUE(run.Listed(bob).empty());
  run.Store(bob, "alice", "meanwhile");
  EXPECT_TRUE(bob.conn->ReadingHeld());
  release.set_value();
  ASSERT_TRUE(run.writer().Flush());
  EXPECT_FALSE(alice.conn->ReadingHeld());
  EXPECT_FALSE(bob.conn->ReadingHeld());

  std::promise<void> releaseErase;
  auto erased = releaseErase.get_future().share();
  run.writer().SetBeforeCommit([erased] {
    erased.wait();
    return true;
  });
  ASSERT_TRUE(run.fx.Send(alice, "469 2"));  // bob's message: not alice's to delete
  EXPECT_FALSE(alice.conn->ReadingHeld());
  ASSERT_TRUE(run.fx.Send(alice, "469 1"));
  EXPECT_TRUE(alice.conn->ReadingHeld());
  releaseErase.set_value();
  ASSERT_TRUE(run.writer().Flush());
  EXPECT_FALSE(alice.conn->ReadingHeld());
  run.writer().SetBeforeCommit(nullptr);
}

// A disk that is full for this process: every write past the first byte of any file fails
// (EFBIG, as on a full disk), until the guard goes.
class FullDisk {
 public:
  FullDisk() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit tiny{1, saved_.rlim_max};
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  }
  ~FullDisk() { Lift(); }
  void Lift() {
    if (lifted_) return;
    lifted_ = true;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = SIG_DFL;
  bool lifted_ = false;
};

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::size_t CountLines(const LogCapture& log, std::string_view part) {
  std::size_t n = 0;
  for (const std::string& line : log.Lines()) n += line.find(part) != std::string::npos;
  return n;
}

// A 468 or 469 the file cannot take: the sender waits while the writer tries again, then the
// command fails (the connection ends) and the change is undone, so neither a 467 nor a restart
// shows what the sender was not told. Others are not held meanwhile, and the log says it once.
TEST_F(StoredFileTest, AChangeTheFullDiskCannotTakeFailsItsCommandAndIsUndone) {
  LogCapture log;
  Lines kept;
  {
    Server run(file);
    auto& alice = run.fx.Online("alice");
    auto& bob = run.fx.Online("bob");
    run.Store(alice, "bob", "kept");
    run.Store(bob, "alice", "bob's");
    ASSERT_TRUE(run.writer().Flush());
    run.writer().SetPatience(std::chrono::milliseconds(300));
    FullDisk full;

    run.Store(alice, "bob", "never written");
    EXPECT_TRUE(alice.conn->ReadingHeld());
    EXPECT_EQ(run.Listed(bob).size(), 1u);  // bob is not held by alice's wait
    ASSERT_TRUE(WaitFor([&] { return alice.Closed() && !alice.conn->ReadingHeld(); },
                        std::chrono::seconds(5)));
    EXPECT_EQ(run.list().Size(), 2u);  // taken back

    ASSERT_TRUE(run.fx.Send(bob, "469 2"));  // his own: the removal cannot be written either
    EXPECT_TRUE(bob.conn->ReadingHeld());
    ASSERT_TRUE(WaitFor([&] { return bob.Closed(); }, std::chrono::seconds(5)));
    EXPECT_EQ(run.list().Size(), 2u);  // put back
    EXPECT_EQ(CountLines(log, "cannot write " + file), 1u) << log.All();
    EXPECT_EQ(CountLines(log, "is written again"), 0u) << log.All();

    // Room again within the patience: the waiting store is acknowledged, not failed.
    run.writer().SetPatience(std::chrono::seconds(5));
    auto& carol = run.fx.Online("carol");
    run.Store(carol, "bob", "written late");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(carol.conn->ReadingHeld());
    full.Lift();
    ASSERT_TRUE(WaitFor([&] { return !carol.conn->ReadingHeld(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(carol.Closed());
    EXPECT_EQ(CountLines(log, "is written again"), 1u) << log.All();
    EXPECT_EQ(run.list().Size(), 3u);
    auto& reader = run.fx.Online("alice");
    kept = run.Listed(reader);
  }
  Server run(file);
  EXPECT_EQ(run.list().Size(), 3u);
  auto& alice = run.fx.Online("alice");
  EXPECT_EQ(run.Listed(alice), kept);
}

TEST_F(StoredFileTest, FilesThatAreNotOursStopTheStartNamingThePath) {
  const auto sqlite = [&](const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* says;
  };
  const Case cases[] = {
      {"a text file", [&] { files.WriteFile("stored.db", "[General]\nPort=5400\n" + std::string(600, 'x')); },
       "is not a stored-messages database"},
      {"someone else's database", [&] { sqlite("CREATE TABLE t(a)"); },
       "is not a stored-messages database"},
      {"another program's marked database", [&] { sqlite("PRAGMA application_id=7; CREATE TABLE t(a)"); },
       "is not a stored-messages database"},
      {"a newer schema",
       [&] {
         sqlite(("PRAGMA application_id=" + std::to_string(StoredDatabase::kApplicationId) +
                 "; PRAGMA user_version=" + std::to_string(StoredDatabase::kSchemaVersion + 1))
                    .c_str());
       },
       "newer server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(file.c_str());
    c.make();
    // --check-config's look says what the open says, and leaves the file as it was.
    const std::string checked = StoredFileProblem(file);
    try {
      StoredDatabase db(file);
      ADD_FAILURE() << "opened";
    } catch (const StoredFileError& e) {
      EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind(checked, 0), 0u) << e.what() << " / " << checked;
    }
  }
  // A directory that is missing, or cannot be written.
  const std::string missing = files.path() + "/no/such/dir/stored.db";
  const std::string says = "stored messages file " + missing + " cannot be created: its directory " +
                           files.path() + "/no/such/dir does not exist";
  EXPECT_EQ(StoredFileProblem(missing), says);
  try {
    StoredDatabase db(missing);
    ADD_FAILURE() << "opened";
  } catch (const StoredFileError& e) {
    EXPECT_EQ(std::string(e.what()).rfind(says, 0), 0u) << e.what();
  }
  // A new file in a good place, and one of ours: nothing to say, and the look creates nothing.
  const std::string fresh = files.path() + "/fresh.db";
  EXPECT_EQ(StoredFileProblem(fresh), "");
  EXPECT_NE(::access(fresh.c_str(), F_OK), 0);
  { StoredDatabase ours(fresh); }
  EXPECT_EQ(StoredFileProblem(fresh), "");
  const std::string locked = files.path() + "/locked";
  ASSERT_EQ(::mkdir(locked.c_str(), 0500), 0);
  if (::access(locked.c_str(), W_OK) == 0) {
    std::fprintf(stderr, "skipped the unwritable directory: permissions do not bind root\n");
    return;
  }
  EXPECT_THROW(StoredDatabase(locked + "/stored.db"), StoredFileError);
}

// The message a file gets at its open, as the server's own user would meet it: as root, in a
// child that has become nobody (permissions do not bind root).
std::string OpenFailure(const std::string& file, bool asNobody) {
  const auto attempt = [&]() -> std::string {
    try {
      StoredDatabase db(file);
      return "opened";
    } catch (const StoredFileError& e) {
      return e.what();
    }
  };
  if (!asNobody) return attempt();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string said = ::setgid(65534) == 0 && ::setuid(65534) == 0 ? attempt() : "setuid";
    [[maybe_unused]] ssize_t n = ::write(fds[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string said;
  char chunk[512];
  for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return said;
}

// Files the server cannot use stop the start with the cause named, not "disk I/O error"; an empty
// file is refused rather than taken for a new database with no messages.
TEST_F(StoredFileTest, AFileThatCannotBeUsedNamesTheCause) {
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::chmod(files.path().c_str(), 0755), 0);  // nobody may look inside
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* says;
  };
  const auto database = [&](mode_t mode) {
    { StoredDatabase db(file); }
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  };
  const Case cases[] = {
      {"read-only", [&] { database(0444); }, "cannot be written: Permission denied"},
      {"unreadable", [&] { database(0200); }, "cannot be read: Permission denied"},
      {"emptied", [&] { files.WriteFile("stored.db", ""); }, "is empty (0 bytes)"},
      {"a directory", [&] { ASSERT_EQ(::mkdir(file.c_str(), 0755), 0); }, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::rmdir(file.c_str());
    ::unlink(file.c_str());
    ::unlink((file + "-wal").c_str());
    ::unlink((file + "-shm").c_str());
    c.make();
    const std::string said = OpenFailure(file, root);
    EXPECT_NE(said.find(file), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
}

// A copy taken with SQLite's online backup while the server holds the file (what
// sqlite3 FILE ".backup copy.db" does) holds every message, and the server goes on writing.
TEST_F(StoredFileTest, AnOnlineBackupWorksWhileTheServerRuns) {
  Server run(file);
  auto& alice = run.fx.Online("alice");
  for (int i = 0; i < 5; ++i) run.Store(alice, "bob", "message " + std::to_string(i));
  ASSERT_TRUE(run.writer().Flush());
  const std::string copy = files.path() + "/copy.db";
  sqlite3* source = nullptr;
  sqlite3* target = nullptr;
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &source, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_open(copy.c_str(), &target), SQLITE_OK);
  sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
  ASSERT_NE(backup, nullptr) << sqlite3_errmsg(target);
  EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE) << sqlite3_errmsg(target);
  sqlite3_backup_finish(backup);
  sqlite3_close(source);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(target, "SELECT count(*) FROM stored_messages", -1, &stmt, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(target);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 5);
  sqlite3_finalize(stmt);
  sqlite3_close(target);
  run.Store(alice, "bob", "after the backup");
  EXPECT_TRUE(run.writer().Flush());
}

TEST_F(StoredFileTest, ASecondServerOnTheSameFileFailsAtItsStart) {
  StoredDatabase first(file);
  try {
    StoredDatabase second(file);
    ADD_FAILURE() << "opened twice";
  } catch (const StoredFileError& e) {
    EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
  }
}

// A file of schema version 1 (no stored_time) opens, keeps its rows and is brought to the current
// version.
TEST_F(StoredFileTest, AnOlderSchemaIsBroughtUpToDate) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    const std::string sql =
        "PRAGMA application_id=" + std::to_string(StoredDatabase::kApplicationId) +
        "; PRAGMA user_version=1;"
        " CREATE TABLE stored_messages (seq INTEGER PRIMARY KEY, id INTEGER NOT NULL,"
        " sender BLOB NOT NULL, recipient BLOB NOT NULL, deliver_time REAL NOT NULL,"
        " expire_time REAL NOT NULL, text BLOB NOT NULL);"
        " INSERT INTO stored_messages VALUES (5, 1, 'alice', 'bob', 0, 73000, 'old one');"
        " INSERT INTO stored_messages VALUES (9, 2, 'alice', 'carol', 0, 73000, 'old two');";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  {
    Server run(file);
    auto& alice = run.fx.Online("alice");
    EXPECT_EQ(run.Listed(alice),
              (Lines{"487 2 alice carol 30-12-1899 00:00:00 11-11-2099 00:00:00 old two\r\n",
                     "487 1 alice bob 30-12-1899 00:00:00 11-11-2099 00:00:00 old one\r\n"}));
    run.Store(alice, "dave", "new");
    std::lock_guard lock(run.list().mutex);
    EXPECT_EQ(run.list().RecordsLocked().back().Id, 3);
    EXPECT_GT(run.list().RecordsLocked().back().Key, 9u);
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), StoredDatabase::kSchemaVersion);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// Without a file nothing is written anywhere and no connection is held.
TEST(StoredMemoryOnly, NoFileNoHold) {
  ServerFixture fx;
  OpenStoredMessages(fx.ctx());
  EXPECT_FALSE(fx.ctx().storedMessages.Persistent());
  auto& alice = fx.Online("alice");
  ASSERT_TRUE(fx.Send(alice, "468 alice bob" + kTail + "hi"));
  EXPECT_FALSE(alice.conn->ReadingHeld());
}

}  // namespace
}  // namespace korvane::testing
