// The two service settings as users meet them: a word from the server when it stops, and stored
// messages handed over at login. Off (the default), the server behaves as it always has.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/daemon.h"
#include "support/line_client.h"
#include "support/login.h"

namespace korvane::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kBase = "[General]\nListeningInterface=127.0.0.1\n";

TEST(ServiceSettings, ShutdownMessageReachesEveryLoggedInUserBeforeTheClose) {
  for (const bool on : {true, false}) {
    Daemon daemon;
    ASSERT_EQ(daemon.Start(kBase + (on ? "ShutdownMessage=Back in 5 minutes\n" : "")), 0);
    LineClient ann = LoginClient(daemon.port(), "ann");
    LineClient bea = LoginClient(daemon.port(), "bea");
    LineClient guest(daemon.port());  // never logs in
    ASSERT_TRUE(ann.IsOpen() && bea.IsOpen() && guest.IsOpen());
    ann.ReadAvailable(milliseconds(200));  // bea's arrival
    EXPECT_EQ(daemon.Stop(), 0);
    for (LineClient* user : {&ann, &bea}) {
      const std::vector<std::string> lines = user->ReadAvailable(milliseconds(300));
      if (on) {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "128 System Back in 5 minutes\r\n");
      } else {
        for (const std::string& line : lines) EXPECT_NE(line.rfind("128 ", 0), 0u) << line;
      }
      EXPECT_TRUE(user->WaitClosed(seconds(5)));
    }
    for (const std::string& line : guest.ReadAvailable(milliseconds(300))) {
      EXPECT_NE(line.rfind("128 ", 0), 0u) << "not logged in: " << line;
    }
    EXPECT_TRUE(guest.WaitClosed(seconds(5)));
  }
}

TEST(ServiceSettings, DeliverOnLoginHandsDueMessagesOverRightAfterTheLogin) {
  // With the file on, the delivery waits for its removal to be written (off the event loop).
  const std::pair<bool, bool> cases[] = {{true, false}, {false, false}, {true, true}};
  for (const auto& [on, file] : cases) {
    SCOPED_TRACE(std::string(on ? "on" : "off") + (file ? ", stored-messages file" : ""));
    Daemon daemon;
    ASSERT_EQ(daemon.Start(kBase + (on ? "DeliverOnLogin=1\n" : "") +
                           (file ? "StoredMessagesFile=stored.db\n" : "")),
              0);
    LineClient alice = LoginClient(daemon.port(), "alice");
    ASSERT_TRUE(alice.IsOpen());
    // One due now, one due in 2099: only the first may go.
    alice.SendLine("468 alice bob 30-12-1899 x 31-12-2099 23:59:59 while you were away");
    alice.SendLine("468 alice bob 31-12-2099 23:00:00 31-12-2099 23:59:59 much later");
    alice.SendLine("467");
    std::vector<std::string> listed = alice.ReadAvailable(milliseconds(300));
    ASSERT_EQ(listed.size(), 2u) << "both stored before bob logs in";

    LineClient bob(daemon.port());
    bob.SendLine(LoginLine("bob"));
    const std::vector<std::string> reply = bob.ReadAvailable(milliseconds(500));
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.front(), "212\r\n");
    const std::string delivered = "028 alice while you were away\r\n";
    const auto count = std::count(reply.begin(), reply.end(), delivered);
    if (on) {
      EXPECT_EQ(count, 1);
      EXPECT_EQ(reply.back(), delivered) << "after the whole login sequence";
    } else {
      EXPECT_EQ(count, 0);  // the minute's run will bring it
    }
    for (const std::string& line : reply) EXPECT_EQ(line.find("much later"), std::string::npos);
    alice.ReadAvailable(milliseconds(100));  // bob's arrival
    alice.SendLine("467");
    listed = alice.ReadAvailable(milliseconds(300));
    EXPECT_EQ(listed.size(), on ? 1u : 2u);
    EXPECT_EQ(daemon.Stop(), 0);
  }
}

}  // namespace
}  // namespace korvane::testing
