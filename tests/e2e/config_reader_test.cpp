// The running server and its configuration file: a writer that pauses half-way through lets no
// banned login in, and a long [Ban] list costs a login and an edit little. Times are printed;
// only generous sanity bounds are asserted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/daemon.h"
#include "support/line_client.h"
#include "support/login.h"
#include "support/temp_dir.h"

namespace korvane::testing {
namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The line that answers a login: "212" for accepted, "128 ..." for refused. A connection hears
// who leaves even before it has logged in; those lines are passed over.
std::string Answer(LineClient& client) {
  for (;;) {
    const std::string line = client.ReadLine(std::chrono::milliseconds(5000)).value_or("");
    if (line.rfind("016 ", 0) != 0) return line;
  }
}

std::string LoginAnswer(int port, std::string_view nick, std::string_view clientId) {
  LineClient client(port);
  client.SendLine(LoginLine(nick, 0, clientId));
  return Answer(client);
}

// Rewrites the file in place: truncated, the first half written, a pause, the rest.
void RewriteInPlace(const std::string& path, const std::string& text,
                    std::chrono::milliseconds pause) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::size_t half = text.size() / 2;
  ASSERT_EQ(::write(fd, text.data(), half), static_cast<ssize_t>(half));
  std::this_thread::sleep_for(pause);
  ASSERT_EQ(::write(fd, text.data() + half, text.size() - half),
            static_cast<ssize_t>(text.size() - half));
  ::close(fd);
}

// Other entries first, so that the first half of the file holds no ban at all.
std::string BannedConfig(int port, int version) {
  std::string text = "[General]\nPort=" + std::to_string(port) + "\nBanMessage=banned " +
                     std::to_string(version) + "\n[Ban]\n";
  for (int i = 0; i < 50; ++i) text += std::to_string(i) + "=nobody-" + std::to_string(i) + "|*\n";
  return text + "banned=BadClient|*\n";
}

TEST(ConfigReaderE2E, AWriterThatPausesHalfWayLetsNoBannedLoginIn) {
  Daemon daemon;
  ASSERT_EQ(daemon.Start("BanMessage=banned 0\n[Ban]\nbanned=BadClient|*\n"), 0);
  const int port = daemon.port();
  ASSERT_EQ(LoginAnswer(port, "first", "BadClient"), "128 System banned 0\r\n");

  std::atomic<bool> stop{false};
  std::atomic<int> refused{0}, letIn{0}, other{0};
  std::thread prober([&] {
    for (int i = 0; i < 5000 && !stop.load(); ++i) {
      const std::string answer = LoginAnswer(port, "ban" + std::to_string(i), "BadClient");
      if (answer.rfind("128 System banned ", 0) == 0) {
        ++refused;
      } else if (answer.rfind("212", 0) == 0) {
        ++letIn;
      } else {
        ++other;
      }
    }
  });
  const int rewrites = 8;
  for (int version = 1; version <= rewrites; ++version) {
    RewriteInPlace(daemon.ConfigPath(), BannedConfig(port, version), std::chrono::milliseconds(150));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  prober.join();
  EXPECT_EQ(letIn.load(), 0) << "of " << refused.load() + letIn.load() << " banned logins";
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(refused.load(), rewrites);
  // Once its writer has closed it, the last version is the one in force.
  EXPECT_EQ(LoginAnswer(port, "last", "BadClient"),
            "128 System banned " + std::to_string(rewrites) + "\r\n");
}

TEST(ConfigReaderE2E, AnEditIsInForceForTheNextCommandAfterItsWriterClosedTheFile) {
  Daemon daemon;
  ASSERT_EQ(daemon.Start("BanMessage=banned 0\n"), 0);
  const int port = daemon.port();
  for (int version = 1; version <= 20; ++version) {
    // Replaced by rename, or rewritten in place: either way, the very next login sees it.
    if (version % 2 == 0) {
      RewriteInPlace(daemon.ConfigPath(), BannedConfig(port, version), std::chrono::milliseconds(0));
    } else {
      const std::string next = daemon.dir().WriteFile("next.conf", BannedConfig(port, version));
      ASSERT_EQ(std::rename(next.c_str(), daemon.ConfigPath().c_str()), 0);
    }
    EXPECT_EQ(LoginAnswer(port, "n" + std::to_string(version), "BadClient"),
              "128 System banned " + std::to_string(version) + "\r\n");
  }
}

// 100 000 entries: mostly exact addresses, a tenth starred client ids (each a substring test).
std::string LongBanList(int port, std::string_view extra) {
  std::string text = "[General]\nPort=" + std::to_string(port) + "\n[Ban]\n";
  text.reserve(4'000'000);
  for (int i = 0; i < 100'000; ++i) {
    text += std::to_string(i);
    if (i % 10 == 0) {
      text += "=bad-client-" + std::to_string(i) + "*|*\n";
    } else {
      text += "=*|10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) +
              "." + std::to_string(i % 256) + "\n";
    }
  }
  return text + std::string(extra);
}

TEST(ConfigReaderE2E, AHundredThousandBansCostALoginAndAnEditLittle) {
  Daemon daemon;
  ASSERT_EQ(daemon.Start(), 0);
  const int port = daemon.port();
  {
    const std::string next = daemon.dir().WriteFile("next.conf", LongBanList(port, ""));
    const auto start = Clock::now();
    ASSERT_EQ(std::rename(next.c_str(), daemon.ConfigPath().c_str()), 0);
    ASSERT_EQ(LoginAnswer(port, "first", "good-client"), "212\r\n");
    std::printf("[ figures ] 100000 bans: the first login after the list came, to its 212: "
                "%.2f ms\n",
                MsSince(start));
  }
  constexpr int kLogins = 50;
  double worst = 0;
  const auto all = Clock::now();
  for (int i = 0; i < kLogins; ++i) {
    const auto start = Clock::now();
    LineClient client(port);
    client.SendLine(LoginLine("u" + std::to_string(i), 0, "good-client"));
    ASSERT_EQ(Answer(client), "212\r\n");
    worst = std::max(worst, MsSince(start));
  }
  const double mean = MsSince(all) / kLogins;
  std::printf("[ figures ] 100000 bans: login to its 212: mean %.3f ms, worst %.3f ms\n", mean,
              worst);
  EXPECT_EQ(LoginAnswer(port, "b1", "bad-client-990 v2"), "128 System Your IP is banned, find another server.\r\n");

  // An edit: the same list and one more entry. The first login after it waits for the new
  // version; the others do not.
  const std::string next =
      daemon.dir().WriteFile("next.conf", LongBanList(port, "last=late-client|*\n"));
  const auto start = Clock::now();
  ASSERT_EQ(std::rename(next.c_str(), daemon.ConfigPath().c_str()), 0);
  EXPECT_EQ(LoginAnswer(port, "late", "late-client"),
            "128 System Your IP is banned, find another server.\r\n");
  const double edit = MsSince(start);
  std::printf("[ figures ] 100000 bans: the first login after an edit, refused: %.2f ms\n", edit);
  EXPECT_LT(mean, 1000.0);  // sanity only: the figures are the measure
  EXPECT_LT(edit, 10000.0);
}

// What --check-config takes for a list of n entries, in ms; the exit status in *status.
double CheckConfigMs(const TempDir& dir, int entries, int* status) {
  std::string text = "[General]\nPort=5400\n[Ban]\n";
  text.reserve(static_cast<std::size_t>(entries) * 24);
  for (int i = 0; i < entries; ++i) {
    text += std::to_string(i) + "=*|10." + std::to_string(i / 65536 % 256) + "." +
            std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "\n";
  }
  const std::string path = dir.WriteFile("big.conf", text);
  const std::string command = Daemon::DefaultBinary() +
                              " --check-config --config " + path + " > /dev/null 2>&1";
  const auto start = Clock::now();
  const int rc = std::system(command.c_str());
  *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return MsSince(start);
}

TEST(ConfigReaderE2E, CheckConfigOnLongListsIsLinear) {
  TempDir dir;
  for (int entries : {100'000, 1'000'000}) {
    int status = -1;
    const double ms = CheckConfigMs(dir, entries, &status);
    std::printf("[ figures ] --check-config on %d [Ban] entries: %.0f ms\n", entries, ms);
    EXPECT_EQ(status, 0) << entries;
    EXPECT_LT(ms, entries == 100'000 ? 30'000.0 : 120'000.0);  // sanity only
  }
}

}  // namespace
}  // namespace korvane::testing
