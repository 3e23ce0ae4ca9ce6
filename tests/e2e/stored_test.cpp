// The timed workers in the running daemon: one real minute shows the keep-alive, a ban taken from
// the edited configuration, and the delivery of a stored message.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/line_client.h"
#include "support/login.h"

namespace korvane::testing {
namespace {

bool Has(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(TimedWorkersEndToEnd, TheFirstMinuteBringsKeepAliveBanKickAndDelivery) {
  Daemon daemon;
  ASSERT_EQ(daemon.Start("[General]\nBanMessage=not this one\n"), 0);
  const auto started = std::chrono::steady_clock::now();
  LineClient alice = LoginClient(daemon.port(), "alice", 0, "cid-a");
  LineClient bob = LoginClient(daemon.port(), "bob", 0, "cid-b");
  LineClient carol = LoginClient(daemon.port(), "carol", 0, "cid-late-ban");
  LineClient guest(daemon.port());  // never logs in
  ASSERT_TRUE(alice.IsOpen() && bob.IsOpen() && carol.IsOpen() && guest.IsOpen());
  for (LineClient* client : {&alice, &bob, &carol, &guest}) client->ShowKeepAlives();

  alice.SendLine("468 alice bob 30-12-1899 x 31-12-2099 23:59:59 see you at the minute");
  {
    std::ofstream config(daemon.ConfigPath(), std::ios::trunc);
    config << "[General]\nPort=" << daemon.port()
           << "\nBanMessage=Banned while you were here\n[Ban]\n1=cid-late-ban|\n";
  }

  // The first runs are due a minute after the start; a turn that steps over the due second
  // puts them off by one more minute.
  const auto deadline = started + std::chrono::seconds(130);
  std::vector<std::string> aliceLines, bobLines, carolLines, guestLines;
  const auto done = [&] {
    return Has(aliceLines, "000\r\n") && Has(guestLines, "000\r\n") && Has(bobLines, "000\r\n") &&
           Has(bobLines, "028 alice see you at the minute\r\n") &&
           Has(carolLines, "128 System Banned while you were here\r\n");
  };
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    for (auto [client, lines] : {std::pair{&alice, &aliceLines}, std::pair{&bob, &bobLines},
                                 std::pair{&carol, &carolLines}, std::pair{&guest, &guestLines}}) {
      if (auto line = client->ReadLine(std::chrono::milliseconds(100))) lines->push_back(*line);
    }
  }
  ASSERT_TRUE(done()) << "alice " << aliceLines.size() << ", bob " << bobLines.size() << ", carol "
                      << carolLines.size() << ", guest " << guestLines.size();
  // The banned user hears the keep-alive first, then the notice, and is then let go.
  EXPECT_EQ(carolLines,
            (std::vector<std::string>{"000\r\n", "128 System Banned while you were here\r\n"}));
  EXPECT_TRUE(carol.WaitClosed(std::chrono::seconds(5)));
  // A connection that never logged in gets keep-alives (a second ping run may come before the
  // delivery when that worker stepped over its due second) and no ban notice.
  EXPECT_GE(std::count(guestLines.begin(), guestLines.end(), "000\r\n"), 1);
  EXPECT_EQ(std::count_if(guestLines.begin(), guestLines.end(),
                          [](const std::string& line) { return line.rfind("128 ", 0) == 0; }),
            0);
  // Delivered, so it is no longer stored.
  alice.ReadAvailable();
  alice.SendLine("467");
  EXPECT_TRUE(alice.ReadAvailable().empty());
  EXPECT_TRUE(bob.IsOpen());
  EXPECT_EQ(daemon.Stop(), 0);
}

}  // namespace
}  // namespace korvane::testing
