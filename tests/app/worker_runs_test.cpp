// One run of each worker against a fixture's users and stored messages.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/workers.h"
#include "config/ini_file.h"
#include "net/line_sink.h"
#include "net/write_batch.h"
#include "stored/delivery.h"
#include "support/collecting_handlers.h"
#include "support/fake_client.h"
#include "support/ini_load.h"
#include "users/ping_run.h"
#include "users/status.h"

namespace korvane::testing {
namespace {

using Lines = std::vector<std::string>;

const TDateTime kNow = EncodeDateTime(2030, 6, 1, 10, 30, 0);

class WorkerRunTest : public ::testing::Test {
 protected:
  explicit WorkerRunTest(std::string_view config = "") : fx(config) {
    fx.ctx().now = [this] { return now; };
  }
  void Store(std::string_view sender, std::string_view recipient, std::string_view text,
             TDateTime deliver = 0, TDateTime expire = AddSeconds(kNow, 3600)) {
    TStoredMessages message;
    message.Sender = sender;
    message.Recipient = recipient;
    message.Text = text;
    message.DeliverTime = deliver;
    message.ExpireTime = expire;
    fx.ctx().storedMessages.Add(message);
  }
  std::vector<std::string> StoredTexts() {
    std::lock_guard lock(fx.ctx().storedMessages.mutex);
    std::vector<std::string> texts;
    for (const auto& m : fx.ctx().storedMessages.RecordsLocked()) texts.push_back(m.Text.str());
    return texts;
  }
  // The peer end goes away: the next write to this user fails.
  static void Break(FakeUser& user) {
    ::close(user.peerFd);
    user.peerFd = -1;
  }

  TDateTime now = kNow;
  ServerFixture fx;
};

TEST_F(WorkerRunTest, PingReachesEveryConnectionAndMarksTheOthersOffline) {
  fx.WriteConfig("[General]\nSaveUsersListToFile=1\n");
  auto& guest = fx.Connect();
  auto& alice = fx.Online("alice", 2);
  auto& away = fx.Online("carol", 3);
  auto& gone = fx.Online("dave");
  fx.Disconnect(gone);
  fx.DrainAll();
  ::unlink(fx.ReportPath().c_str());
  PingRun(fx.ctx());
  for (FakeUser* user : {&guest, &alice, &away}) {
    EXPECT_EQ(user->Lines(), Lines{"000\r\n"});
    EXPECT_FALSE(user->Closed());
  }
  EXPECT_EQ(alice.record->Status.load(), 2);
  // The offline entry's status was set again, which wrote its report line afresh.
  EXPECT_EQ(LoadIniFile(fx.ReportPath()).Get("Users", "dave"), "4;");
}

// The keep-alive may wait. Gathered by the run's batch, it would keep back every line another
// thread writes to that connection until the run and its batch are done: milliseconds for each
// relayed line, every minute, on a server with many offline entries.
TEST_F(WorkerRunTest, AKeepAliveOfARunStillGoingHoldsBackNoOtherLine) {
  static CollectingHandlers handlers;
  static EventLoop loop{handlers};  // never runs; outlives the fixture's connections
  auto& alice = fx.Online("alice");
  alice.conn->AttachLoop(&loop);
  WriteBatch run;  // the minute worker's, still open
  PingRun(fx.ctx().UsersTable, fx.ctx().report, fx.ctx().settings.Snapshot(), LineSink(run));
  {
    WriteBatch pass;  // a loop relaying a line to alice meanwhile
    ASSERT_TRUE(pass.Write(*alice.conn, "028 bob hi\r\n"));
  }
  EXPECT_EQ(alice.Lines(), (Lines{"000\r\n", "028 bob hi\r\n"}));
}

TEST_F(WorkerRunTest, BanSweepUsesTheConfigurationAsItIsAtTheRun) {
  auto& alice = fx.Online("alice", 0, "goodcid");
  auto& carol = fx.Online("carol", 0, "badcid");
  PingRun(fx.ctx());
  EXPECT_EQ(carol.Lines(), Lines{"000\r\n"});

  fx.WriteConfig("[General]\nBanMessage=Out you go\n[Ban]\n1=badcid|\n");
  PingRun(fx.ctx());
  EXPECT_EQ(carol.Lines(), (Lines{"000\r\n", "128 System Out you go\r\n"}));
  EXPECT_TRUE(carol.Closed());
  EXPECT_EQ(alice.Lines(), (Lines{"000\r\n", "000\r\n"}));
  EXPECT_FALSE(alice.Closed());

  // An entry with nothing before the '|' hits every record without a client id, logged in or not.
  fx.WriteConfig("[General]\nBanMessage=No id, no entry\n[Ban]\n1=|\n");
  auto& guest = fx.Connect();
  PingRun(fx.ctx());
  EXPECT_EQ(guest.Lines(), (Lines{"000\r\n", "128 System No id, no entry\r\n"}));
  EXPECT_TRUE(guest.Closed());
  EXPECT_FALSE(alice.Closed());
}

TEST_F(WorkerRunTest, RunsGoOnPastAConnectionThatBrokeJustBefore) {
  auto& bob = fx.Online("bob");
  auto& carol = fx.Online("carol");
  auto& dave = fx.Online("dave");  // last in the table, so met first
  Store("alice", "carol", "for carol");
  Store("alice", "dave", "for dave");
  Break(dave);
  PingRun(fx.ctx());
  EXPECT_TRUE(dave.Closed());
  EXPECT_EQ(bob.Lines(), Lines{"000\r\n"});
  EXPECT_EQ(carol.Lines(), Lines{"000\r\n"});

  Break(bob);
  auto& dave2 = fx.Online("dave");
  Break(dave2);
  DeliveryRun(fx.ctx());
  EXPECT_EQ(carol.Lines(), Lines{"028 alice for carol\r\n"});
  // Not handed over: it stays for a later run.
  EXPECT_EQ(StoredTexts(), std::vector<std::string>{"for dave"});
}

// The run reads the configuration once, before it sends anything. A file that cannot be read
// keeps the last good view in force (the server read it at start), so the run goes on; the
// settings tests show the read that has no good view to fall back on. The report is written apart,
// so a report that cannot be written costs the run nothing either.
TEST(PingRunErrors, NeitherAnUnreadableConfigurationNorAnUnwritableReportStopsARun) {
  struct Case {
    const char* name;
    const char* config;
    const char* blockedFile;  // made a directory: exists but cannot be read or replaced
  };
  const Case cases[] = {
      {"configuration unreadable", "", "korvaneServer.conf"},
      {"report file unwritable", "[General]\nSaveUsersListToFile=1\n", "ServerReport.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture fx(c.config);
    auto& bob = fx.Online("bob");
    const std::string blocked = fx.dir().path() + "/" + c.blockedFile;
    fx.Disconnect(fx.Online("carol"));  // an offline entry
    fx.DrainAll();
    ::unlink(blocked.c_str());
    ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
    auto& dave = fx.Online("dave");
    PingRun(fx.ctx());
    EXPECT_EQ(dave.Lines(), Lines{"000\r\n"});
    EXPECT_EQ(bob.Lines(), Lines{"000\r\n"});

    ASSERT_EQ(::rmdir(blocked.c_str()), 0);
    PingRun(fx.ctx());  // the next run is whole again
    EXPECT_EQ(bob.Lines(), Lines{"000\r\n"});
    EXPECT_EQ(dave.Lines(), Lines{"000\r\n"});
  }
}

TEST_F(WorkerRunTest, DeliveryWaitsForStatusOtherThan3) {
  auto& bob = fx.Online("bob", 3);
  Store("alice", "bob", "Hello there");
  DeliveryRun(fx.ctx());
  EXPECT_TRUE(bob.Lines().empty());
  EXPECT_EQ(StoredTexts().size(), 1u);

  SetStatus(fx.ctx(), *bob.record, 1);
  DeliveryRun(fx.ctx());
  EXPECT_EQ(bob.Lines(), Lines{"028 alice Hello there\r\n"});
  EXPECT_TRUE(StoredTexts().empty());
  DeliveryRun(fx.ctx());
  EXPECT_TRUE(bob.Lines().empty());  // once only
}

TEST_F(WorkerRunTest, DeliveryTakesDueMessagesToTheMatchingOnlineUser) {
  auto& guest = fx.Connect();
  auto& bob = fx.Online("bob");
  auto& carol = fx.Online("carol");
  auto& gone = fx.Online("dave");
  fx.Disconnect(gone);
  fx.DrainAll();
  Store("alice", "bob", "first");
  Store("alice", "bob", "timed, due now", now);
  Store("alice", "bob", "timed, a second early", AddSeconds(now, 1));
  Store("alice", "carol", "for carol");
  Store("alice", "Bob", "letter case counts");
  Store("alice", "dave", "offline recipient");
  Store("alice", "", "empty recipient is nobody");
  DeliveryRun(fx.ctx());
  // Walked newest first.
  EXPECT_EQ(bob.Lines(), (Lines{"028 alice timed, due now\r\n", "028 alice first\r\n"}));
  EXPECT_EQ(carol.Lines(), Lines{"028 alice for carol\r\n"});
  EXPECT_TRUE(guest.Lines().empty());
  EXPECT_EQ(StoredTexts(),
            (std::vector<std::string>{"timed, a second early", "letter case counts",
                                      "offline recipient", "empty recipient is nobody"}));
  now = AddSeconds(now, 1);
  DeliveryRun(fx.ctx());
  EXPECT_EQ(bob.Lines(), Lines{"028 alice timed, a second early\r\n"});
}

// A mailbox far bigger than the recipient reads between runs: each run hands it at most its
// share of output, so the queue never reaches the output cap (which would close the connection
// and drop every line queued), and over the following runs every message arrives exactly once.
TEST_F(WorkerRunTest, ABigMailboxForASlowReaderIsDeliveredExactlyOnceOverTheRuns) {
  auto& bob = fx.Online("bob");
  const int socketBytes = 16 << 10;  // the fixture's socket would hold the whole mailbox
  ASSERT_EQ(::setsockopt(bob.conn->fd(), SOL_SOCKET, SO_SNDBUF, &socketBytes, sizeof socketBytes), 0);
  const std::string filler(200, 'x');
  constexpr int kMessages = 4000;
  for (int i = 0; i < kMessages; ++i) Store("alice", "bob", std::to_string(i) + " " + filler);
  constexpr std::size_t kShare = 64u << 10;
  constexpr std::size_t kReadPerRun = 48u << 10;  // slower than a share a run
  std::string received;
  const LineSink out;
  for (int run = 0; run < 1000 && !StoredTexts().empty(); ++run) {
    DeliveryRun(fx.ctx().storedMessages, fx.ctx().UsersTable, out, now, kShare);
    ASSERT_LE(bob.conn->PendingBytes(), kShare) << "run " << run;
    ASSERT_FALSE(bob.Closed());
    char chunk[4096];
    for (std::size_t read = 0; read < kReadPerRun;) {
      const ssize_t n = ::recv(bob.peerFd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) break;
      received.append(chunk, static_cast<std::size_t>(n));
      read += static_cast<std::size_t>(n);
    }
    bob.conn->Flush();  // what the event loop does once the socket has room
    now = AddSeconds(now, 60);
  }
  EXPECT_TRUE(StoredTexts().empty());
  for (int i = 0; i < 1000 && bob.conn->PendingBytes() > 0; ++i) {
    received += bob.Output();
    bob.conn->Flush();
  }
  received += bob.Output();
  std::vector<int> seen(kMessages, 0);
  const std::string prefix = "028 alice ";
  for (std::size_t at = 0; at < received.size();) {
    const std::size_t end = received.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    ASSERT_EQ(received.compare(at, prefix.size(), prefix), 0);
    ++seen.at(static_cast<std::size_t>(std::stoi(received.substr(at + prefix.size()))));
    at = end + 2;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kMessages);

  // At full size, with the run's own share: a mailbox past the connection's output cap in one run.
  const std::string text(254, 'y');
  const std::size_t big = kOutputHardCapBytes / text.size() + 1000;
  for (std::size_t i = 0; i < big; ++i) Store("alice", "bob", text);
  DeliveryRun(fx.ctx());
  EXPECT_FALSE(bob.Closed());
  const std::size_t lineBytes = ("028 alice " + text + "\r\n").size();
  const std::size_t handed = (bob.conn->PendingBytes() + bob.Output().size()) / lineBytes;
  EXPECT_GT(handed, 0u);
  EXPECT_EQ(handed + StoredTexts().size(), big);  // nothing neither delivered nor listed
}

TEST_F(WorkerRunTest, ExpiryRemovesEverythingWhoseTimeHasCome) {
  fx.Online("bob");
  Store("alice", "bob", "expired", 0, AddSeconds(now, -1));
  Store("alice", "bob", "expires now", 0, now);
  Store("alice", "bob", "expires before its delivery", AddSeconds(now, 60), AddSeconds(now, -60));
  Store("alice", "bob", "still good", AddSeconds(now, 60), AddSeconds(now, 1));
  ExpiryRun(fx.ctx());
  EXPECT_EQ(StoredTexts(), std::vector<std::string>{"still good"});
}

TEST_F(WorkerRunTest, RunsWithoutDueMessagesTakeNoUsersTableLock) {
  struct Case {
    const char* name;
    bool storeNotDue;
  };
  for (const Case c : {Case{"empty list", false}, Case{"nothing due", true}}) {
    SCOPED_TRACE(c.name);
    if (c.storeNotDue) Store("alice", "bob", "later", AddSeconds(now, 60));
    fx.Online("bob");
    std::promise<void> held, release;
    std::thread holder([&] {
      std::lock_guard lock(fx.ctx().UsersTable.mutex);
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    auto runs = std::async(std::launch::async, [&] {
      DeliveryRun(fx.ctx());
      ExpiryRun(fx.ctx());
    });
    // A run that waited for the lock would still be waiting; bounded so a fault cannot hang.
    EXPECT_EQ(runs.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    release.set_value();
    holder.join();
    runs.get();
  }
}

}  // namespace
}  // namespace korvane::testing
