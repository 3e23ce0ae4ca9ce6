// The network's limits, each at its setting and not before: connections per address, the login
// timeout, the command rate and the budget for queued output, with their effect on the wire, their
// count and their log line.
#include "net/limits.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <utility>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "net/connection.h"
#include "net/tcp_server.h"
#include "support/line_client.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace korvane {
namespace {

using korvane::testing::LogCapture;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class FixedPolicy : public LimitsPolicy {
 public:
  explicit FixedPolicy(NetLimits limits, std::set<std::string> exempt = {})
      : limits_(limits), exempt_(std::move(exempt)) {}
  NetLimits Limits() override { return limits_; }
  bool AddressLimited(std::string_view address) override {
    return exempt_.count(std::string(address)) == 0;
  }

 private:
  const NetLimits limits_;
  const std::set<std::string> exempt_;
};

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
  return korvane::testing::WaitUntil(done, timeout, 5ms);
}

// Records what the loop did, in order. A line "login" marks the connection logged in; a line
// "fan N" writes N lines to every other connection, any other line one line back to its sender.
class Recorder : public ConnectionHandlers {
 public:
  void OnConnect(Connection& conn, const LineSink&) override {
    std::lock_guard lock(mutex_);
    conns_.push_back(conn.shared_from_this());
    events_.push_back("connect");
  }
  void OnLine(Connection& conn, std::string_view line, const LineSink& out) override {
    if (line == "login") conn.MarkLoggedIn();
    std::vector<std::shared_ptr<Connection>> others;
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(line);
      for (auto& c : conns_) {
        if (c.get() != &conn) others.push_back(c);
      }
    }
    if (line.substr(0, 4) == "fan ") {
      const int n = std::stoi(std::string(line.substr(4)));
      for (auto& other : others) {
        for (int i = 0; i < n; ++i) out.Write(*other, "fanned\r\n");
      }
    } else {
      out.Write(conn, "echo\r\n");
    }
  }
  void OnDisconnect(Connection&, const LineSink&) override {
    std::lock_guard lock(mutex_);
    events_.push_back("disconnect");
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t Count(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](auto& e) {
      return e.compare(0, prefix.size(), prefix) == 0;
    }));
  }
  std::shared_ptr<Connection> Conn(std::size_t i) {
    std::lock_guard lock(mutex_);
    return i < conns_.size() ? conns_[i] : nullptr;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::shared_ptr<Connection>> conns_;
};

// A socket pair whose near end a loop adopts; the test is the client on the far end.
struct Client {
  Client() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    serverFd = fds[0];
    fd = fds[1];
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  void Send(std::string_view bytes) const {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // True once the server has ended the stream (what it sent before is skipped).
  bool Closed() const {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }
  int serverFd = -1;
  int fd = -1;
};

// --- connections per address ---

TEST(AddressLimit, TheConnectionPastTheLimitIsClosedBeforeAnythingIsSetUpForIt) {
  struct Case {
    int limit;
    bool exempt;
    std::size_t accepted;  // of 5 from 127.0.0.1
  };
  for (const Case c : {Case{3, false, 3}, Case{3, true, 5}, Case{0, false, 5}, Case{5, false, 5}}) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + (c.exempt ? ", exempt" : ""));
    LogCapture log;
    Recorder handlers;
    NetLimits limits;
    limits.maxConnectionsPerAddress = c.limit;
    FixedPolicy policy(limits, c.exempt ? std::set<std::string>{"127.0.0.1"} : std::set<std::string>{});
    TcpServer server(handlers, 1, &policy);
    server.Activate("127.0.0.1", 0);
    std::vector<testing::LineClient> clients;
    for (int i = 0; i < 5; ++i) {
      clients.emplace_back(server.BoundPort());
      // One at a time, so which ones are refused is known.
      ASSERT_TRUE(Eventually([&] {
        return handlers.Count("connect") == std::min<std::size_t>(i + 1, c.accepted) &&
               server.limiter().OpenFrom("127.0.0.1") == static_cast<int>(handlers.Count("connect"));
      }));
      if (static_cast<std::size_t>(i) >= c.accepted) {
        EXPECT_TRUE(clients.back().WaitClosed(3000ms)) << "connection " << i;
      }
    }
    EXPECT_EQ(handlers.Count("connect"), c.accepted);  // no connect handler for a refused one
    for (std::size_t i = 0; i < c.accepted; ++i) {
      EXPECT_FALSE(clients[i].WaitClosed(1ms)) << "connection " << i;
    }
    EXPECT_EQ(server.limiter().Count(LimitKind::kPerAddress), 5 - c.accepted);
    EXPECT_EQ(log.Has("limit: 127.0.0.1: connection refused, 3 already open"), c.accepted < 5)
        << log.All();
    if (c.accepted < 5) {
      // A place that comes free is taken by the next connection.
      clients.front().Close();
      ASSERT_TRUE(Eventually([&] { return server.limiter().OpenFrom("127.0.0.1") == c.limit - 1; }));
      testing::LineClient again(server.BoundPort());
      ASSERT_TRUE(Eventually([&] { return handlers.Count("connect") == c.accepted + 1; }));
      EXPECT_FALSE(again.WaitClosed(100ms));
    }
    server.Deactivate();
    EXPECT_EQ(server.limiter().OpenFrom("127.0.0.1"), 0);
  }
}

// --- login timeout ---

TEST(LoginTimeout, ASilentConnectionIsClosedAtTheTimeoutAndALoggedInOneIsNot) {
  LogCapture log;
  Recorder handlers;
  NetLimits limits;
  limits.loginTimeout = 1s;
  FixedPolicy policy(limits);
  NetLimiter limiter(&policy);
  EventLoop loop(handlers, &limiter);
  Client silent, loggedIn;
  const auto start = Clock::now();
  loop.Adopt(silent.serverFd, "10.0.0.1");
  loop.Adopt(loggedIn.serverFd, "10.0.0.2");
  loop.Start();
  loggedIn.Send("login\r\n");
  ASSERT_TRUE(Eventually([&] { return handlers.Count("login") == 1; }));
  std::this_thread::sleep_until(start + 600ms);
  EXPECT_FALSE(silent.Closed()) << "closed before its time";
  ASSERT_TRUE(Eventually([&] { return silent.Closed(); }, 4000ms));
  EXPECT_GE(Clock::now() - start, 1s);
  EXPECT_TRUE(Eventually([&] { return handlers.Count("disconnect") == 1; }));
  // Well past the timeout, the logged-in one is still served.
  std::this_thread::sleep_until(start + 1700ms);
  loggedIn.Send("ping\r\n");
  EXPECT_TRUE(Eventually([&] { return handlers.Count("ping") == 1; }));
  EXPECT_FALSE(loggedIn.Closed());
  EXPECT_EQ(limiter.Count(LimitKind::kLoginTimeout), 1u);
  EXPECT_TRUE(log.Has("limit: 10.0.0.1: closed, not logged in after 1 s")) << log.All();
  loop.Join();
}

// --- command rate ---

TEST(CommandBucketCredit, ALineIsTakenWithCreditForOneAndItsCostLeavesADebt) {
  const Clock::time_point t0{};
  CommandBucket bucket;
  // A full burst of 5 at first use: five one-cost lines, then no credit.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(bucket.Take(1, t0, 10, 5)) << i;
  EXPECT_FALSE(bucket.Take(1, t0, 10, 5));
  EXPECT_EQ(bucket.CreditAt(t0, 10), t0 + 100ms);  // one line at 10 a second
  EXPECT_FALSE(bucket.HasCredit(t0 + 99ms, 10, 5));
  EXPECT_TRUE(bucket.HasCredit(t0 + 100ms, 10, 5));
  // A line that cost 30 is a debt of three seconds at this rate.
  EXPECT_FALSE(bucket.Take(30, t0 + 100ms, 10, 5));
  EXPECT_EQ(bucket.CreditAt(t0 + 100ms, 10), t0 + 3100ms);
  EXPECT_FALSE(bucket.HasCredit(t0 + 3000ms, 10, 5));
  EXPECT_TRUE(bucket.HasCredit(t0 + 3100ms, 10, 5));
  // Credit never grows past the burst, however long the connection was quiet.
  EXPECT_TRUE(bucket.HasCredit(t0 + 1h, 10, 5));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(bucket.Take(1, t0 + 1h, 10, 5)) << i;
  EXPECT_FALSE(bucket.Take(1, t0 + 1h, 10, 5));
  // A burst below one still lets one line through.
  CommandBucket tight;
  EXPECT_FALSE(tight.Take(1, t0, 10, 0));
  EXPECT_TRUE(tight.HasCredit(t0 + 100ms, 10, 0));
}

// What the command-rate cases share: a loop under a limiter with that rate and burst.
struct RateRig {
  RateRig(int rate, int burst) : policy([&] {
      NetLimits limits;
      limits.commandRate = rate;
      limits.commandBurst = burst;
      return limits;
    }()), limiter(&policy), loop(handlers, &limiter) {}
  LogCapture log;
  Recorder handlers;
  FixedPolicy policy;
  NetLimiter limiter;
  EventLoop loop;
};

// A line costs what it makes others receive: replies to the sender itself cost one each, 10 lines
// to another take the whole burst and the next leaves a second's debt.
void ALineCostsWhatItMakesOthersReceive(bool fan) {
  RateRig rig(10, 10);
  Recorder& handlers = rig.handlers;
  Client sender, other;
  rig.loop.Adopt(sender.serverFd, "10.0.0.1");
  rig.loop.Adopt(other.serverFd, "10.0.0.2");
  rig.loop.Start();
  ASSERT_TRUE(Eventually([&] { return handlers.Count("connect") == 2; }));
  const auto start = Clock::now();
  for (int i = 0; i < 3; ++i) sender.Send(fan ? "fan 10\r\n" : "echo\r\n");
  if (fan) {
    ASSERT_TRUE(Eventually([&] { return handlers.Count("fan") >= 2; }));
    std::this_thread::sleep_until(start + 600ms);
    EXPECT_EQ(handlers.Count("fan"), 2u);
    EXPECT_TRUE(Eventually([&] { return handlers.Count("fan") == 3; }));
    EXPECT_GE(Clock::now() - start, 1s);
  } else {
    EXPECT_TRUE(Eventually([&] { return handlers.Count("echo") == 3; }));
  }
  rig.loop.Join();
}

// A flooding client is slowed, not dropped, and loses nothing; one flood is one event.
void AFloodingClientIsSlowedNotDroppedAndLosesNothing() {
  constexpr int kRate = 50, kBurst = 10, kLines = 100;
  RateRig rig(kRate, kBurst);
  Recorder& handlers = rig.handlers;
  Client flood;
  rig.loop.Adopt(flood.serverFd, "10.0.0.9");
  rig.loop.Start();
  std::string lines;
  for (int i = 0; i < kLines; ++i) lines += "line " + std::to_string(i) + "\r\n";
  const auto start = Clock::now();
  flood.Send(lines);
  ::shutdown(flood.fd, SHUT_WR);  // its last line: everything buffered must still be handled
  std::this_thread::sleep_until(start + 500ms);
  // The burst and half a second's rate, with room for a slow start; never the whole flood.
  EXPECT_LE(handlers.Count("line"), static_cast<std::size_t>(kBurst + kRate / 2 + 10));
  ASSERT_TRUE(Eventually([&] { return handlers.Count("disconnect") == 1; }, 10000ms));
  const auto events = handlers.Events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kLines + 2));
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(events[i + 1], "line " + std::to_string(i));
  EXPECT_EQ(events.back(), "disconnect");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000 * (kLines - kBurst) / kRate));
  EXPECT_EQ(rig.limiter.Count(LimitKind::kCommandRate), 1u);
  EXPECT_TRUE(rig.log.Has("limit: 10.0.0.9: input held, over the command rate of 50 a second (burst 10)"))
      << rig.log.All();
  rig.loop.Join();
}

// A held client is not read, so its sends wait: without the hold the loop would take everything;
// held, the socket fills and pushes back.
void AHeldClientIsNotReadSoItsSendsWait() {
  RateRig rig(1, 1);
  Client flood;
  const int small = 4096;
  ::setsockopt(flood.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(flood.serverFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  rig.loop.Adopt(flood.serverFd, "10.0.0.9");
  rig.loop.Start();
  std::string chunk;
  for (int i = 0; i < 100; ++i) chunk += "line\r\n";
  bool pushedBack = false;
  std::size_t sent = 0;
  const auto deadline = Clock::now() + 5s;
  while (!pushedBack && sent < (64u << 20) && Clock::now() < deadline) {
    const ssize_t n = ::send(flood.fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      std::this_thread::sleep_for(50ms);  // still full a moment later: nobody is reading
      pushedBack = ::send(flood.fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0;
    }
  }
  EXPECT_TRUE(pushedBack) << sent << " bytes taken";
  EXPECT_LT(sent, 1u << 20);
  EXPECT_LE(rig.handlers.Count("line"), 3u);
  EXPECT_FALSE(flood.Closed());
  rig.loop.Join();
}

TEST(CommandRate, EachCaseOfTheRateTable) {
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"echo costs one a reply", [] { ALineCostsWhatItMakesOthersReceive(false); }},
      {"fan 10 costs ten", [] { ALineCostsWhatItMakesOthersReceive(true); }},
      {"a flood is slowed, not dropped", AFloodingClientIsSlowedNotDroppedAndLosesNothing},
      {"a held client's sends wait", AHeldClientIsNotReadSoItsSendsWait},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    run();
  }
}

// The closes for a line too long and for output past the hard cap are limits like the others:
// counted, and logged in the one shape.
TEST(LimitEvents, ALineTooLongIsCountedAndLoggedAsALimit) {
  LogCapture log;
  Recorder handlers;
  FixedPolicy policy{NetLimits{}};
  NetLimiter limiter(&policy);
  EventLoop loop(handlers, &limiter);
  Client client;
  loop.Adopt(client.serverFd, "10.0.0.9");
  loop.Start();
  client.Send(std::string(kMaxLineBytes + 1, 'x'));
  EXPECT_TRUE(Eventually([&] { return client.Closed(); }));
  EXPECT_TRUE(Eventually([&] {
    return log.Has("limit: 10.0.0.9: closed, a line longer than 16384 bytes (line length, 1 so far)");
  })) << log.All();
  EXPECT_EQ(limiter.Count(LimitKind::kLineLength), 1u);
  loop.Join();
}

TEST(LimitEvents, OutputPastTheHardCapIsCountedAndLoggedAsALimit) {
  LogCapture log;
  Recorder handlers;
  FixedPolicy policy{NetLimits{}};
  NetLimiter limiter(&policy);
  EventLoop loop(handlers, &limiter);
  Client client;
  const int tiny = 4096;
  ::setsockopt(client.serverFd, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
  ::setsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
  loop.Adopt(client.serverFd, "10.0.0.8");
  loop.Start();
  ASSERT_TRUE(Eventually([&] { return handlers.Count("connect") == 1; }));
  const auto conn = handlers.Conn(0);
  const std::string line(64u << 10, 'x');
  for (std::size_t i = 0; i <= (kOutputHardCapBytes / line.size()) + 1 && conn->Write(line); ++i) {
  }
  EXPECT_FALSE(conn->Connected());
  EXPECT_TRUE(Eventually([&] {
    return log.Has("limit: 10.0.0.8: closed, its unsent output would pass the 16 MiB cap (output cap, 1 so far)");
  })) << log.All();
  EXPECT_EQ(limiter.Count(LimitKind::kOutputCap), 1u);
  loop.Join();
}

// --- queued output ---

// A batch counts its lines when it ends, for what the socket did not take: a backlog written
// through the loop's batch or a worker's is in the count as soon as the batch is over.
TEST(OutputBudget, WhatABatchLeavesUnsentIsCounted) {
  Recorder handlers;
  FixedPolicy policy{NetLimits{}};
  NetLimiter limiter(&policy);
  EventLoop loop(handlers, &limiter);
  Client speaker, reader;
  const int tiny = 4096;
  ::setsockopt(reader.serverFd, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
  ::setsockopt(reader.fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
  loop.Adopt(speaker.serverFd, "10.0.0.1");
  loop.Adopt(reader.serverFd, "10.0.0.2");
  loop.Start();
  ASSERT_TRUE(Eventually([&] { return handlers.Count("connect") == 2; }));
  const auto readerConn = handlers.Conn(1);
  auto countMatches = [&] {
    const std::size_t pending = readerConn->OwnedPendingBytes();
    return pending > 0 && limiter.queuedOutput().load() == pending;
  };
  speaker.Send("fan 4000\r\n");  // 32 000 bytes gathered by the loop's batch, under its limit
  EXPECT_TRUE(Eventually(countMatches)) << limiter.queuedOutput().load();
  {
    WriteBatch batch;  // a worker's
    for (int i = 0; i < 4000; ++i) ASSERT_TRUE(batch.Write(*readerConn, "worker\r\n"));
  }
  EXPECT_TRUE(countMatches()) << limiter.queuedOutput().load();
  EXPECT_GT(readerConn->OwnedPendingBytes(), 32000u);
  // Read to the end: the writable events send the rest and the count follows it down.
  std::size_t got = 0;
  EXPECT_TRUE(Eventually([&] {
    char buffer[65536];
    for (ssize_t n; (n = ::recv(reader.fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) got += n;
    return got == 32000u + 4000u * 8u;
  })) << got;
  EXPECT_TRUE(Eventually([&] { return limiter.queuedOutput().load() == 0; }));
  loop.Join();
}

TEST(OutputBudget, OverTheBudgetTheLargestLaggardIsDroppedFirst) {
  LogCapture log;
  Recorder handlers;
  NetLimits limits;
  limits.maxQueuedOutput = 1u << 20;
  FixedPolicy policy(limits);
  NetLimiter limiter(&policy);
  EventLoop loop(handlers, &limiter);
  Client big, middle, small;
  const int tiny = 4096;
  for (const Client* c : {&big, &middle, &small}) {
    ::setsockopt(c->serverFd, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
    ::setsockopt(c->fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
  }
  loop.Adopt(big.serverFd, "10.0.0.1");
  loop.Adopt(middle.serverFd, "10.0.0.2");
  loop.Adopt(small.serverFd, "10.0.0.3");
  loop.Start();
  ASSERT_TRUE(Eventually([&] { return handlers.Count("connect") == 3; }));
  const auto bigConn = handlers.Conn(0), middleConn = handlers.Conn(1), smallConn = handlers.Conn(2);
  const std::string line(1024, 'x');
  auto fillTo = [&](Connection& conn, std::size_t bytes) {
    while (conn.PendingBytes() < bytes) ASSERT_TRUE(conn.Write(line));
  };
  // 1000 KiB in all: within the budget, nobody is dropped.
  fillTo(*bigConn, 600u << 10);
  fillTo(*middleConn, 300u << 10);
  fillTo(*smallConn, 100u << 10);
  EXPECT_LE(limiter.queuedOutput().load(), 1u << 20);
  std::this_thread::sleep_for(600ms);  // two sweeps
  EXPECT_TRUE(bigConn->Connected() && middleConn->Connected() && smallConn->Connected());
  // 100 KiB more: over it, and dropping the largest is enough.
  fillTo(*middleConn, 400u << 10);
  ASSERT_TRUE(Eventually([&] { return !bigConn->Connected(); }));
  // Marked closing first, then shut down: the client sees the end a moment later.
  EXPECT_TRUE(Eventually([&] { return big.Closed(); }));
  EXPECT_TRUE(middleConn->Connected());
  EXPECT_TRUE(smallConn->Connected());
  EXPECT_LE(limiter.queuedOutput().load(), 1u << 20);
  // Counted and logged just after the drop, on the loop's thread.
  EXPECT_TRUE(Eventually([&] { return log.Has("limit: 10.0.0.1: dropped with 6"); })) << log.All();
  EXPECT_EQ(limiter.Count(LimitKind::kOutputBudget), 1u);
  loop.Join();
  EXPECT_EQ(limiter.queuedOutput().load(), 0u);  // the count follows every queue to its end
}

// The budget holds at the write that passes it, not a sweep later: the total never exceeds it by
// more than the line being written, and the largest queue is the one dropped.
TEST(OutputBudget, TheWriteThatPassesTheBudgetDropsTheLargestAtOnce) {
  Recorder handlers;
  NetLimits limits;
  limits.maxQueuedOutput = 1u << 20;
  FixedPolicy policy(limits);
  NetLimiter limiter(&policy);
  EventLoop loop(handlers, &limiter);
  std::vector<Client> clients(4);
  const int tiny = 4096;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    ::setsockopt(clients[i].serverFd, SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
    ::setsockopt(clients[i].fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
    loop.Adopt(clients[i].serverFd, "10.0.0." + std::to_string(i + 1));
  }
  loop.Start();
  ASSERT_TRUE(Eventually([&] { return handlers.Count("connect") == 4; }));
  const std::string line(1024, 'x');
  // The first one gets twice the others' share: it is the largest whenever the budget is passed.
  std::size_t written = 0;
  while (limiter.Count(LimitKind::kOutputBudget) == 0 && written < 4096) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const auto conn = handlers.Conn(i);
      conn->Write(line);
      if (i == 0) conn->Write(line);
      ++written;
      ASSERT_LE(limiter.queuedOutput().load(), limits.maxQueuedOutput + line.size()) << written;
    }
  }
  EXPECT_EQ(limiter.Count(LimitKind::kOutputBudget), 1u);
  EXPECT_FALSE(handlers.Conn(0)->Connected());
  for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE(handlers.Conn(i)->Connected()) << i;
  loop.Join();
}

// The registry the budget drops from is a list through the connections: whatever order they
// leave it in, the budget reaches exactly those still registered, and registering twice or
// leaving twice changes nothing.
TEST(OutputBudget, TheRegistryHoldsExactlyTheConnectionsStillInIt) {
  const std::vector<std::vector<int>> leaveOrders = {
      {}, {0}, {4}, {2}, {0, 4}, {4, 0, 2}, {1, 3}, {3, 3, 1}, {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}};
  const std::string line(1024, 'x');
  for (const auto& order : leaveOrders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    NetLimiter limiter;
    std::vector<std::shared_ptr<Connection>> conns;
    std::vector<int> peers;
    for (int i = 0; i < 5; ++i) {
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      const int tiny = 4096;
      ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &tiny, sizeof tiny);
      ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
      conns.push_back(std::make_shared<Connection>(fds[0], "10.0.0." + std::to_string(i)));
      peers.push_back(fds[1]);
      while (conns.back()->PendingBytes() < (64u << 10)) ASSERT_TRUE(conns.back()->Write(line));
      limiter.Register(conns.back());
    }
    limiter.Register(conns[2]);  // again: still once
    std::set<int> left;
    for (int i : order) {
      limiter.Unregister(conns[static_cast<std::size_t>(i)].get());
      left.insert(i);
    }
    EXPECT_EQ(limiter.RegisteredCount(), 5 - left.size());
    // Far over the budget, and these connections do not count their output towards it: every
    // registered one with output queued is dropped.
    limiter.queuedOutput().store(1u << 30);
    limiter.EnforceOutputBudget(1);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(conns[static_cast<std::size_t>(i)]->Connected(), left.count(i) == 1) << i;
    }
    limiter.queuedOutput().store(0);
    for (auto& conn : conns) limiter.Unregister(conn.get());
    EXPECT_EQ(limiter.RegisteredCount(), 0u);
    limiter.Register(conns[1]);  // back in after leaving
    EXPECT_EQ(limiter.RegisteredCount(), 1u);
    limiter.Unregister(conns[1].get());
    for (int fd : peers) ::close(fd);
  }
}

}  // namespace
}  // namespace korvane
