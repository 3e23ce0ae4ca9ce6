// Hostile and broken clients against the real daemon: the server must keep serving everyone else,
// stay within bounded memory and descriptors, and never crash or spin. Every load loop below is
// bounded in count and in time; all traffic is on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "process_probe.h"
#include "net/connection.h"
#include "support/daemon.h"
#include "support/line_client.h"
#include "support/login.h"

namespace korvane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;


class HostileTest : public ::testing::Test {
 protected:
  void StartDaemon(std::string_view config = "") {
    ASSERT_EQ(daemon.Start(config), 0);
    ASSERT_TRUE(daemon.Alive());
    baselineFds = SettledFdCount(daemon.pid());
  }
  // Every connection the test opened has gone: the daemon holds no more descriptors than before.
  void ExpectDescriptorsBack() {
    EXPECT_TRUE(WaitUntil([&] { return FdCount(daemon.pid()) <= baselineFds; }, seconds(10)))
        << FdCount(daemon.pid()) << " descriptors, " << baselineFds << " at the start";
  }
  // A clean SIGTERM exit; under the sanitizers this also fails on leaks and reports.
  void ExpectCleanStop() {
    RecordProperty("daemon_peak_rss_kib", static_cast<int>(PeakRssKiB(daemon.pid())));
    EXPECT_EQ(daemon.Stop(), 0);
  }

  Daemon daemon;
  long baselineFds = -1;
};

// Nothing but the end of the stream, within the timeout: no line was sent before the close.
bool ClosedSilently(LineClient& client, milliseconds timeout = milliseconds(3000)) {
  if (client.ReadLine(timeout)) return false;
  return client.WaitClosed(milliseconds(1));
}

// Round trip of a relay the user sends to itself; nullopt when it did not come back in time. Lines
// that arrive meanwhile (announcements, broadcasts) are skipped.
std::optional<milliseconds> SelfRelayDelay(LineClient& user, std::string_view nick, int n,
                                           milliseconds timeout = milliseconds(5000)) {
  const std::string tag = "ping " + std::to_string(n);
  const auto start = Clock::now();
  user.SendLine("127 " + std::string(nick) + " " + tag);
  const std::string wanted = "028 " + std::string(nick) + " " + tag + "\r\n";
  while (auto line = user.ReadLine(timeout)) {
    if (*line == wanted) return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  }
  return std::nullopt;
}

// Logged in once "212" has come; the rest of the login reply is left unread.
LineClient QuickLogin(int port, std::string_view nick) {
  LineClient client(port);
  client.SendLine(LoginLine(nick));
  if (client.ReadLine() != "212\r\n") client.Close();
  return client;
}

// The nick field of a "113" line.
std::string NickOfUserDescription(const std::string& line) {
  return line.substr(4, line.find('|') - 4);
}

TEST_F(HostileTest, LineThatNeverEndsIsClosedJustPastTheLimit) {
  StartDaemon();
  // Trickled in small pieces up to the limit: still open, and others are served meanwhile.
  LineClient endless(daemon.port());
  for (int i = 0; i < 64; ++i) {
    endless.Send(std::string(256, 'a'));
    if (i % 16 == 0) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_FALSE(endless.WaitClosed(milliseconds(300)));
  EXPECT_TRUE(FreshAnswerDelay(daemon.port()));
  endless.Send("a");  // byte 16385
  EXPECT_TRUE(ClosedSilently(endless));

  // A CR at the limit may still start the terminator; the LF then ends a line of 16384 bytes.
  LineClient atLimit(daemon.port());
  atLimit.Send(std::string(16384, 'b') + "\r");
  EXPECT_FALSE(atLimit.WaitClosed(milliseconds(300)));
  atLimit.Send("\n");
  EXPECT_EQ(atLimit.ReadLine(), kVersionErrorLine);
  EXPECT_TRUE(atLimit.WaitClosed());
  ExpectDescriptorsBack();
  ExpectCleanStop();
}

TEST_F(HostileTest, NulBytesAndBinaryGarbage) {
  StartDaemon();
  struct Case {
    std::string bytes;
    bool answered;  // the version error comes back (the connection is then closed)
  };
  const std::vector<Case> cases = {
      {std::string("000\0\0\xff\r\n", 8) + "x\r\n", true},  // 000 with anything after it is ignored
      {std::string("\0\0\0\r\n", 5), true},
      {std::string("12\0 hello\r\n", 11), true},
      {std::string("0\0" "0\r\n", 5), true},
      {"\xff\xfe\xfd\r\n", true},
      {std::string(20000, '\0'), false},  // over the limit: closed without a word
  };
  for (const Case& c : cases) {
    LineClient client(daemon.port());
    client.Send(c.bytes);
    if (c.answered) {
      EXPECT_EQ(client.ReadLine(), kVersionErrorLine);
      EXPECT_TRUE(client.WaitClosed());
    } else {
      EXPECT_TRUE(ClosedSilently(client));
    }
  }

  // Random bytes in random lines, none starting with a login: whatever arrives, the server sends at
  // most the one version error line and nothing else, and goes on serving.
  std::mt19937 random(7);
  for (int round = 0; round < 100; ++round) {
    LineClient client(daemon.port());
    std::string stream;
    const int lines = 1 + static_cast<int>(random() % 20);
    for (int i = 0; i < lines; ++i) {
      std::string line(random() % 300, '\0');
      for (char& ch : line) ch = static_cast<char>(random());
      if (line.starts_with("112")) line[0] = 'x';
      stream += line + (random() % 4 ? "\r\n" : "\n");
    }
    stream += "x\r\n";  // ends it for sure if nothing before did
    client.Send(stream);
    const auto lines0 = client.ReadAvailable(milliseconds(200));
    ASSERT_LE(lines0.size(), 1u) << round;
    if (!lines0.empty()) EXPECT_EQ(lines0[0], kVersionErrorLine) << round;
    EXPECT_TRUE(client.WaitClosed()) << round;
  }
  EXPECT_TRUE(FreshAnswerDelay(daemon.port()));
  ExpectDescriptorsBack();
  ExpectCleanStop();
}

TEST_F(HostileTest, ThousandsOfIdleConnections) {
  constexpr int kIdle = 3000;
  if (!RaiseFileLimit(kIdle + 200)) GTEST_SKIP() << "descriptor limit too low for this test";
  StartDaemon();
  LineClient ann = LoginClient(daemon.port(), "ann");
  ASSERT_TRUE(ann.IsOpen());
  std::vector<LineClient> idle;
  idle.reserve(kIdle);
  const auto deadline = Clock::now() + seconds(60);
  while (static_cast<int>(idle.size()) < kIdle && Clock::now() < deadline) {
    LineClient client;
    ASSERT_TRUE(client.Connect(daemon.port())) << idle.size();
    idle.push_back(std::move(client));
    // A short pause now and then keeps the 15-deep accept queue from overflowing, which would
    // cost a one-second SYN retry each time.
    if (idle.size() % 8 == 0) std::this_thread::sleep_for(milliseconds(1));
  }
  ASSERT_EQ(static_cast<int>(idle.size()), kIdle);
  EXPECT_TRUE(WaitUntil([&] { return FdCount(daemon.pid()) >= baselineFds + kIdle; }, seconds(20)));

  milliseconds worst{0};
  for (int i = 0; i < 20; ++i) {
    const auto fresh = FreshAnswerDelay(daemon.port());
    const auto relayed = SelfRelayDelay(ann, "ann", i);
    ASSERT_TRUE(fresh && relayed) << i;
    worst = std::max({worst, *fresh, *relayed});
  }
  RecordProperty("worst_answer_ms", static_cast<int>(worst.count()));
  // A new user still gets the whole list: every idle connection has a line in it.
  LineClient late(daemon.port());
  late.SendLine(LoginLine("late"));
  ASSERT_EQ(late.ReadLine(), "212\r\n");
  const auto reply = late.ReadAvailable(milliseconds(1000));
  EXPECT_EQ(std::count_if(reply.begin(), reply.end(),
                          [](const std::string& line) { return line.starts_with("113 "); }),
            kIdle + 2);
  // The idle ones were never dropped: each still answers (after the announcements it was sent).
  for (int i = 0; i < kIdle; i += 97) {
    LineClient& client = idle[static_cast<std::size_t>(i)];
    client.SendLine("x");
    std::optional<std::string> line;
    while ((line = client.ReadLine()) && line->starts_with("113 ")) {
    }
    EXPECT_EQ(line, kVersionErrorLine) << i;
  }
  idle.clear();
  ann.Close();
  late.Close();
  ExpectDescriptorsBack();
  ExpectCleanStop();
}

TEST_F(HostileTest, DescriptorsRunningOutRefuseOnlyNewConnections) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan's vptr check reads memory through a pipe, so the first virtual call of a kind made with
  // no descriptor left (an exception's what() when the configuration cannot be opened, say) draws
  // a false report and the daemon stops. The plain and thread-sanitizer builds run this test.
  GTEST_SKIP() << "needs virtual calls with no descriptor left";
#endif
  StartDaemon();
  std::vector<LineClient> existing;
  for (int i = 0; i < 10; ++i) existing.emplace_back(daemon.port());
  ASSERT_TRUE(WaitUntil([&] { return FdCount(daemon.pid()) >= baselineFds + 10; }, seconds(5)));

  // No descriptor left at all: not even the acceptor's spare one can be opened again.
  const long open = FdCount(daemon.pid());
  rlimit old{};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  rlimit low{static_cast<rlim_t>(open - 2), old.rlim_max};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<LineClient> refused;
  for (int i = 0; i < 30; ++i) {
    // Past the full accept queue a connect waits on SYN retries: a short wait keeps the test
    // short whatever the kernel does with them.
    LineClient client;
    if (client.Connect(daemon.port(), 500)) refused.push_back(std::move(client));
  }
  const double cpuBefore = static_cast<double>(CpuNs(daemon.pid())) / 1e9;
  std::this_thread::sleep_for(seconds(1));
  const double cpuUsed = static_cast<double>(CpuNs(daemon.pid())) / 1e9 - cpuBefore;
  EXPECT_LT(cpuUsed, 0.5) << "the daemon spins while descriptors are out";
  EXPECT_TRUE(daemon.Alive());
  for (int i = 0; i < 5; ++i) {  // existing connections go on
    existing[static_cast<std::size_t>(i)].SendLine("x");
    EXPECT_EQ(existing[static_cast<std::size_t>(i)].ReadLine(), kVersionErrorLine) << i;
  }

  // A few descriptors free again: the waiting connections are served or closed, none hangs.
  rlimit some{static_cast<rlim_t>(open + 4), old.rlim_max};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &some, nullptr), 0);
  for (auto& client : refused) {
    client.SendLine("x");
    const auto line = client.ReadLine(milliseconds(5000));
    if (line) EXPECT_EQ(*line, kVersionErrorLine);
    EXPECT_TRUE(client.WaitClosed(milliseconds(5000)));
  }
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  EXPECT_TRUE(FreshAnswerDelay(daemon.port()));
  existing.clear();
  ExpectDescriptorsBack();
  ExpectCleanStop();
}

TEST_F(HostileTest, StopWhileDescriptorsAreOutAndConnectionsWait) {
#ifdef __SANITIZE_ADDRESS__
  // UBSan's vptr check reads memory through a pipe, so a thread that ends with no descriptor left
  // draws a false report. The plain and thread-sanitizer builds run this test.
  GTEST_SKIP() << "needs a thread to end with no descriptor left";
#endif
  StartDaemon();
  std::vector<LineClient> existing;
  for (int i = 0; i < 5; ++i) existing.emplace_back(daemon.port());
  ASSERT_TRUE(WaitUntil([&] { return FdCount(daemon.pid()) >= baselineFds + 5; }, seconds(5)));
  const long open = FdCount(daemon.pid());
  rlimit low{};
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &low), 0);
  low.rlim_cur = static_cast<rlim_t>(open - 2);
  ASSERT_EQ(::prlimit(daemon.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<LineClient> waiting;
  for (int i = 0; i < 5; ++i) {
    LineClient client;
    if (client.Connect(daemon.port(), 500)) waiting.push_back(std::move(client));
  }
  std::this_thread::sleep_for(milliseconds(200));
  ExpectCleanStop();
  for (auto& client : existing) EXPECT_TRUE(client.WaitClosed());
}

TEST_F(HostileTest, ConnectDisconnectFlood) {
  StartDaemon();
  LineClient steady = LoginClient(daemon.port(), "steady");  // a well-behaved user all along
  ASSERT_TRUE(steady.IsOpen());
  const long rssBefore = daemon.RssKiB();
  constexpr int kThreads = 4;
  constexpr int kCyclesPerThread = 500;
  constexpr unsigned kNickPool = 8;
  std::atomic<int> cycles{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> flooders;
  for (int t = 0; t < kThreads; ++t) {
    flooders.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      const auto deadline = Clock::now() + seconds(20);
      for (int i = 0; i < kCyclesPerThread && !stop && Clock::now() < deadline; ++i) {
        LineClient client;
        if (!client.Connect(daemon.port())) continue;
        const std::string nick = "f" + std::to_string(random() % kNickPool);
        switch (random() % 7) {
          case 0: client.Close(); break;
          case 1: client.Reset(); break;
          case 2: client.Send("000\r\n000 x"); client.Close(); break;
          case 3: client.Send("12"); client.Reset(); break;
          case 4: client.SendLine("x"); client.Reset(); break;  // the answer meets a reset
          case 5: client.SendLine(LoginLine(nick)); client.Reset(); break;  // mid-login
          case 6:
            client.SendLine(LoginLine(nick));
            client.ReadLine(milliseconds(500));
            client.SendLine("016 2");
            client.Close();
            break;
        }
        cycles.fetch_add(1);
      }
    });
  }
  // The logged-in user is answered all along. A fresh connection may wait: the flood keeps the
  // 15-deep accept queue full, and a connection that finds it full waits for a SYN retry.
  milliseconds worstSteady{0}, worstFresh{0};
  bool answered = true;
  const auto deadline = Clock::now() + seconds(30);
  for (int n = 0; answered && cycles < kThreads * kCyclesPerThread && Clock::now() < deadline; ++n) {
    const auto relayed = SelfRelayDelay(steady, "steady", n);
    const auto fresh = n % 10 == 0 ? FreshAnswerDelay(daemon.port(), seconds(30)) : milliseconds(0);
    answered = relayed && fresh;
    if (answered) worstSteady = std::max(worstSteady, *relayed);
    if (answered) worstFresh = std::max(worstFresh, *fresh);
    std::this_thread::sleep_for(milliseconds(50));
  }
  stop = true;
  for (auto& thread : flooders) thread.join();
  ASSERT_TRUE(answered) << "the server stopped answering during the flood";
  RecordProperty("cycles", cycles.load());
  RecordProperty("worst_steady_ms", static_cast<int>(worstSteady.count()));
  RecordProperty("worst_fresh_ms", static_cast<int>(worstFresh.count()));
  steady.Close();
  ExpectDescriptorsBack();
  // Nothing per connection is kept once it has gone (generous: allocator caches stay).
  EXPECT_LT(daemon.RssKiB(), rssBefore + 32 * 1024);
  // The table holds one offline entry per nick that was used and nothing else: no record of a
  // connection that never logged in, no second entry for a nick.
  LineClient last = QuickLogin(daemon.port(), "last");
  ASSERT_TRUE(last.IsOpen());
  last.SendLine("252");  // the channel list's end line marks the end of the user list
  std::map<std::string, int> seen;
  while (auto line = last.ReadLine()) {
    if (line->starts_with("452 ")) break;
    if (line->starts_with("113 ")) ++seen[NickOfUserDescription(*line)];
  }
  EXPECT_EQ(seen["last"], 1);
  for (const auto& [nick, count] : seen) {
    EXPECT_TRUE(nick == "last" || nick == "steady" || (nick.size() == 2 && nick[0] == 'f'))
        << "'" << nick << "'";
    EXPECT_EQ(count, 1) << nick;
  }
  ExpectCleanStop();
}

TEST_F(HostileTest, ClientThatNeverReadsIsDroppedWhileOthersGoOn) {
  StartDaemon();
  LineClient alice = LoginClient(daemon.port(), "alice");  // from here on never reads
  LineClient bob = LoginClient(daemon.port(), "bob");
  LineClient carol = LoginClient(daemon.port(), "carol");
  ASSERT_TRUE(alice.IsOpen() && bob.IsOpen() && carol.IsOpen());
  const long rssBefore = daemon.RssKiB();

  // Bob floods alice; carol keeps talking to bob. Bounded: at most 64 MiB, at most 60 s.
  std::atomic<bool> aliceGone{false};
  std::atomic<int> flooded{0};
  std::thread flood([&] {
    const std::string line = "127 alice " + std::string(8192, 'z');
    const auto deadline = Clock::now() + seconds(60);
    for (int i = 0; i < 8192 && !aliceGone && Clock::now() < deadline; ++i) {
      bob.SendLine(line);
      flooded.fetch_add(1);
    }
  });
  long peakKiB = rssBefore;
  milliseconds worst{0};
  int pings = 0;
  bool bobHears = true;
  const auto deadline = Clock::now() + seconds(70);
  while (bobHears && !aliceGone && Clock::now() < deadline) {
    const std::string ping = "ping " + std::to_string(pings++);
    const auto start = Clock::now();
    carol.SendLine("127 bob " + ping);
    for (bool arrived = false; bobHears && !arrived;) {
      const auto line = bob.ReadLine(seconds(10));
      bobHears = line.has_value();
      if (line == "016 alice 4\r\n") aliceGone = true;
      arrived = line == "028 carol " + ping + "\r\n";
    }
    worst = std::max(worst, std::chrono::duration_cast<milliseconds>(Clock::now() - start));
    peakKiB = std::max(peakKiB, daemon.RssKiB());
    std::this_thread::sleep_for(milliseconds(10));
  }
  aliceGone = aliceGone || !bobHears;  // ends the flood either way
  flood.join();
  ASSERT_TRUE(bobHears) << "bob stopped hearing from carol";
  EXPECT_TRUE(aliceGone) << flooded.load() << " lines of 8 KiB did not get alice dropped";
  RecordProperty("lines_flooded", flooded.load());
  RecordProperty("worst_delay_ms", static_cast<int>(worst.count()));
  RecordProperty("peak_growth_kib", static_cast<int>(peakKiB - rssBefore));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // What alice was owed is bounded by the hard cap (and the buffer's growth), not by the flood.
  EXPECT_LT(peakKiB - rssBefore, static_cast<long>(3 * kOutputHardCapBytes / 1024));
#endif
  EXPECT_TRUE(alice.WaitClosed(seconds(10)));
  EXPECT_TRUE(SelfRelayDelay(bob, "bob", 0));
  EXPECT_TRUE(SelfRelayDelay(carol, "carol", 0));
  ExpectCleanStop();
}

// A login line with every text field at its capacity, so that few logins make a big user list.
std::string FullLoginLine(const std::string& nick) {
  const auto text = [](std::size_t n) { return std::string(n, 'w'); };
  return "112 " + nick + "|" + text(20) + "|" + text(40) + "|" + text(40) + "|" + text(20) + "|" +
         text(25) + "|0|0|" + text(100) + "|" + text(40) + "|" + text(40) + "|0|0|" + text(40) +
         "|" + text(40) + "|0|";
}

// A connection as over a thin link: a small receive window and small segments, so that the
// server's socket grows no big send buffer and what the client is owed waits in the server's queue.
int ConnectThin(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int window = 16 << 10;
  const int segment = 536;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// A client on a thin link reads a big user list at a steady pace for longer than the grace, while
// far more than the lag threshold waits for it: it is never dropped, and once it reads faster it
// gets every line, then its own relay.
TEST_F(HostileTest, ASlowButSteadyReaderOfABigUserListIsNotDropped) {
  StartDaemon();
  constexpr int kEntries = 5000;  // about 2.3 MiB of "113" lines
  constexpr int kThreads = 8;
  std::atomic<int> loggedIn{0};
  std::vector<std::thread> logins;
  for (int t = 0; t < kThreads; ++t) {
    logins.emplace_back([&, t] {
      const auto deadline = Clock::now() + seconds(120);
      for (int i = t; i < kEntries && Clock::now() < deadline; i += kThreads) {
        const int fd = ConnectThin(daemon.port());
        if (fd < 0) continue;
        // The others' arrivals and departures may come first: the 212 is at a line's start.
        std::string got;
        char buffer[4096];
        bool accepted = false;
        if (SendAll(fd, FullLoginLine("u" + std::to_string(100000 + i)) + "\r\n")) {
          while (!accepted && Clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 3000) <= 0) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
            accepted = got.rfind("212\r\n", 0) == 0 || got.find("\n212\r\n") != std::string::npos;
          }
        }
        if (accepted) loggedIn.fetch_add(1);
        const linger reset{1, 0};  // the list is left unread
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
      }
    });
  }
  for (auto& thread : logins) thread.join();
  ASSERT_EQ(loggedIn.load(), kEntries);

  const int fd = ConnectThin(daemon.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, FullLoginLine("slow") + "\r\n127 slow end\r\n"));
  // 32 KiB/s (several times the least the rule asks) for the grace and 5 s more, then at once.
  constexpr double kBytesPerSecond = 32 << 10;
  const auto slowFor = kSoftCapGrace + seconds(5);
  const auto start = Clock::now();
  std::string received;
  bool ended = false;
  bool closed = false;
  char buffer[4096];
  while (!ended && !closed && Clock::now() - start < slowFor + seconds(60)) {
    const auto elapsed = Clock::now() - start;
    const double due = kBytesPerSecond * std::chrono::duration<double>(elapsed).count();
    if (elapsed < slowFor && static_cast<double>(received.size()) >= due) {
      std::this_thread::sleep_for(milliseconds(10));
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed = true;
      break;
    }
    received.append(buffer, static_cast<std::size_t>(n));
    ended = received.find("028 slow end\r\n") != std::string::npos;
  }
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  RecordProperty("list_bytes", static_cast<int>(received.size()));
  RecordProperty("read_ms", static_cast<int>(took * 1000));
  ASSERT_FALSE(closed) << "dropped after " << took << " s with " << received.size() << " bytes";
  ASSERT_TRUE(ended) << received.size() << " bytes in " << took << " s";
  std::size_t entries = 0;
  for (std::size_t at = received.find("\r\n113 u1"); at != std::string::npos;
       at = received.find("\r\n113 u1", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, static_cast<std::size_t>(kEntries));
  ExpectCleanStop();
}

// Non-readers owed a broadcast flood: the output budget holds at the enqueue, so the daemon's
// memory grows by the budget and a bounded margin, not by what the sweep would find later.
TEST_F(HostileTest, NonReadersOwedABroadcastFloodStayWithinTheOutputBudget) {
  constexpr int kNonReaders = 50;
  constexpr long kBudgetKiB = 8 * 1024;
  StartDaemon("[General]\nMaxQueuedOutput=8\n");
  std::vector<LineClient> idle;
  for (int i = 0; i < kNonReaders; ++i) {
    idle.push_back(QuickLogin(daemon.port(), "idle" + std::to_string(i)));
    ASSERT_TRUE(idle.back().IsOpen()) << i;
  }
  LineClient sender = QuickLogin(daemon.port(), "sender");
  ASSERT_TRUE(sender.IsOpen());
  const long rssBefore = daemon.RssKiB();
  std::atomic<bool> stop{false};
  std::thread drain([&] {  // the sender reads what it is owed
    char buffer[65536];
    while (!stop.load()) {
      pollfd p{sender.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(sender.fd(), buffer, sizeof buffer, 0) <= 0) break;
    }
  });
  const std::string line = "156 " + std::string(255, 'b') + "\r\n";
  std::string burst;
  for (int i = 0; i < 100; ++i) burst += line;
  const auto deadline = Clock::now() + seconds(20);
  for (int i = 0; i < 200 && Clock::now() < deadline; ++i) sender.Send(burst);  // 20 000 lines
  stop = true;
  drain.join();
  // Served all along: its own relay comes back after the rest of what it was owed.
  EXPECT_TRUE(SelfRelayDelay(sender, "sender", 0, milliseconds(20000)).has_value());
  const long peakGrowth = PeakRssKiB(daemon.pid()) - rssBefore;
  RecordProperty("peak_growth_kib", static_cast<int>(peakGrowth));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(peakGrowth, kBudgetKiB + 8 * 1024);  // the margin: buffers grown by doubling, the journal
#endif
  ExpectCleanStop();
}

TEST_F(HostileTest, RelayedBytesPassUnchanged) {
  StartDaemon();
  LineClient alice = LoginClient(daemon.port(), "alice");
  LineClient bob = LoginClient(daemon.port(), "bob");
  ASSERT_TRUE(alice.IsOpen() && bob.IsOpen());
  alice.ReadAvailable();  // bob's announcement
  const std::string payload("a\0b\xff\x01\rc\nd\x7f\x80 ", 12);
  alice.SendLine("127 bob " + payload);
  EXPECT_EQ(bob.ReadLine(), "028 alice " + payload + "\r\n");
  alice.SendLine("156 " + payload);
  EXPECT_EQ(bob.ReadLine(), "872 alice " + payload + "\r\n");
  EXPECT_EQ(alice.ReadLine(), "872 alice " + payload + "\r\n");
  ExpectCleanStop();
}

TEST_F(HostileTest, TermWhileHundredsOfClientsSend) {
  constexpr int kClients = 300;
  if (!RaiseFileLimit(kClients + 200)) GTEST_SKIP() << "descriptor limit too low for this test";
  constexpr int kLoggedIn = 100;  // these relay to each other, the others send keep-alives
  StartDaemon();
  std::vector<LineClient> clients(kClients);
  for (int i = 0; i < kClients; ++i) {
    if (i < kLoggedIn) {
      clients[static_cast<std::size_t>(i)] = QuickLogin(daemon.port(), "u" + std::to_string(i));
    }
    ASSERT_TRUE(clients[static_cast<std::size_t>(i)].IsOpen() ||
                clients[static_cast<std::size_t>(i)].Connect(daemon.port()));
  }
  std::atomic<int> closedSeen{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      const std::string burst = [t] {
        std::string lines;
        for (int i = 0; i < 20; ++i) {
          lines += "000 keep sending " + std::to_string(i) + "\r\n";
          lines += "127 u" + std::to_string((t * 20 + i) % kLoggedIn) + " hello\r\n";
        }
        return lines;
      }();
      std::vector<bool> done(kClients, false);
      int left = kClients / 4;
      const auto deadline = Clock::now() + seconds(30);
      while (left > 0 && Clock::now() < deadline) {
        for (int i = t; i < kClients; i += 4) {
          if (done[static_cast<std::size_t>(i)]) continue;
          const int fd = clients[static_cast<std::size_t>(i)].fd();
          char byte;
          const bool ended =
              ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0 ||
              (::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
               errno != EAGAIN);
          if (ended) {
            done[static_cast<std::size_t>(i)] = true;
            --left;
            closedSeen.fetch_add(1);
          }
        }
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(500));
  const auto start = Clock::now();
  ExpectCleanStop();
  RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<milliseconds>(
                                                  Clock::now() - start).count()));
  for (auto& thread : senders) thread.join();
  EXPECT_EQ(closedSeen.load(), kClients);
}

}  // namespace
}  // namespace korvane::testing
