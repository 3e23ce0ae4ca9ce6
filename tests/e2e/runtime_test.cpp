// The daemon as an operator runs it: start-up, signals, framing and the version error.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/daemon.h"
#include "support/line_client.h"

namespace korvane::testing {
namespace {

const std::string kVersionError = "128 System Incompatible Korvane client or server version\r\n";

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(daemon.Start(), 0); }
  Daemon daemon;
};

TEST(DaemonStart, ServesOnDefaultPortWithoutConfigFile) {
  {
    // Skip when something else on this machine already holds the default port.
    LineClient probe;
    if (probe.Connect(5400)) GTEST_SKIP() << "port 5400 in use";
  }
  Daemon daemon;
  daemon.SetPort(5400);
  ASSERT_EQ(daemon.Start("", /*withConfig=*/false), 0);
  ASSERT_TRUE(daemon.Alive());
  LineClient client(5400);
  ASSERT_TRUE(client.IsOpen());
  client.SendLine("x");
  EXPECT_EQ(client.ReadLine(), kVersionError);
  EXPECT_EQ(daemon.Stop(), 0);
}

TEST(DaemonStart, PortAlreadyTakenFailsNamingTheCause) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  Daemon daemon;
  daemon.SetPort(ntohs(addr.sin_port));
  // The launcher waits for the server to serve: it cannot, so the launcher says why and fails,
  // and no server is left behind.
  EXPECT_EQ(daemon.Start(), 1);
  EXPECT_EQ(daemon.LauncherOutput(), "korvane-server: cannot listen on 0.0.0.0:" +
                                         std::to_string(daemon.port()) +
                                         ": Address already in use\n");
  EXPECT_TRUE(ServerChildren().empty());
  ::close(holder);
}

TEST_F(RuntimeTest, VersionErrorForLinesWithoutAKnownCode) {
  for (const char* line : {"abc", "12x hello", "1", "", "999 hello", "113 x", "0a0"}) {
    LineClient client(daemon.port());
    client.SendLine(line);
    EXPECT_EQ(client.ReadLine(), kVersionError) << line;
    EXPECT_TRUE(client.WaitClosed()) << line;
  }
}

TEST_F(RuntimeTest, KeepAliveAndGatedCommandsProduceNothingAndKeepTheConnection) {
  LineClient client(daemon.port());
  // Before a login only 000 and 112 run; every other known code is ignored.
  for (const char* line : {"000", "000 anything", "00", "127 bob hi", "016 2", "228 topic",
                           "250 a|b|0|0|0|", "468 x"}) {
    client.SendLine(line);
  }
  // "00" is shorter than a code, so it ends the connection: check the lines before it only.
  const auto lines = client.ReadAvailable();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], kVersionError);

  LineClient quiet(daemon.port());
  for (const char* line : {"000", "000 x", "016", "127 bob hi", "156 busy", "252"}) {
    quiet.SendLine(line);
  }
  EXPECT_TRUE(quiet.ReadAvailable().empty());
  quiet.SendLine("abc");  // still open: it answers
  EXPECT_EQ(quiet.ReadLine(), kVersionError);
}

TEST_F(RuntimeTest, OverlongLineEndsTheConnectionWithoutReply) {
  LineClient ok(daemon.port());
  ok.Send("000 " + std::string(16380, 'a') + "\r\n");  // exactly 16384 characters
  ok.SendLine("x");
  EXPECT_EQ(ok.ReadLine(), kVersionError);

  LineClient bad(daemon.port());
  bad.Send("000 " + std::string(16381, 'a') + "\r\n");
  EXPECT_TRUE(bad.WaitClosed());

  LineClient endless(daemon.port());
  endless.Send(std::string(20000, 'b'));
  EXPECT_TRUE(endless.WaitClosed());
}

TEST_F(RuntimeTest, SignalsOtherThanTermChangeNothing) {
  LineClient client(daemon.port());
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE}) {
    ASSERT_EQ(::kill(daemon.pid(), sig), 0);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(daemon.Alive());
  client.SendLine("000");
  client.SendLine("zzz");
  EXPECT_EQ(client.ReadLine(), kVersionError);
  LineClient fresh(daemon.port());
  EXPECT_TRUE(fresh.IsOpen());
}

TEST_F(RuntimeTest, TermClosesEveryClientAndExitsZero) {
  std::vector<LineClient> clients;
  for (int i = 0; i < 20; ++i) clients.emplace_back(daemon.port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon.Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  for (auto& client : clients) EXPECT_TRUE(client.WaitClosed());
}

}  // namespace
}  // namespace korvane::testing
