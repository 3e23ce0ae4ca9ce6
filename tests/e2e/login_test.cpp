// A whole login against the real daemon, with users online, one who has left and a connection
// that has not logged in.
#include "support/login.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/line_client.h"

namespace korvane::testing {
namespace {

using Lines = std::vector<std::string>;

// Times of day come from the real clock: every date but the zero one becomes "<date>".
Lines MaskDates(Lines lines) {
  static const std::regex date(R"(\|(?!30-12-1899 00:00:00)\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\|)");
  for (auto& line : lines) line = std::regex_replace(line, date, "|<date>|");
  return lines;
}

// Reads and drops lines until one that starts with `wanted`; false when none comes in time.
bool SkipUntil(LineClient& client, const std::string& wanted,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
  while (auto line = client.ReadLine(timeout)) {
    if (line->rfind(wanted, 0) == 0) return true;
  }
  return false;
}

TEST(LoginE2E, AcceptedLoginSequenceByteForByte) {
  Daemon daemon;
  ASSERT_EQ(daemon.Start("[General]\nDefaultTopic=Hello there\n"), 0);
  LineClient bob = LoginClient(daemon.port(), "Bob", 2, "bob-client");
  ASSERT_TRUE(bob.IsOpen());
  bob.SendLine("156 at lunch");
  ASSERT_EQ(bob.ReadLine(), "872 Bob at lunch\r\n");
  // The guest's record is made on a server thread of its own: Cara logs in (and leaves) until the
  // guest hears of her, so the table is Bob, the guest, Cara's offline entry. Each new login of
  // Cara takes her previous entry away.
  LineClient guest(daemon.port());
  bool guestHeard = false;
  for (int attempt = 0; attempt < 10 && !guestHeard; ++attempt) {
    {
      LineClient cara = LoginClient(daemon.port(), "Cara", 1);
      ASSERT_TRUE(cara.IsOpen());
      guestHeard = SkipUntil(guest, "113 Cara|", std::chrono::milliseconds(500));
    }
    // Her nick is free again only once the server has handled the close: Bob hears of it.
    ASSERT_TRUE(SkipUntil(bob, "016 Cara 4\r\n"));
  }
  ASSERT_TRUE(guestHeard);
  ASSERT_TRUE(SkipUntil(guest, "016 Cara 4\r\n"));  // her entry is made
  bob.ReadAvailable();

  LineClient ann(daemon.port());
  ann.SendLine(
      "112 Ann|first|second|third|fourth|client-7|$1F|2|eight|nine|ten|-1|72|thirteen|"
      "fourteen|1|");
  const Lines got = ann.ReadAvailable();
  const std::string zero = "30-12-1899 00:00:00";
  const std::string annLine =
      "113 Ann|first|second|third|fourth|client-7|31|2|eight|nine|ten|-1|72|thirteen|fourteen|1|"
      "127.0.0.1|<date>|" +
      zero + "|\r\n";
  const Lines expected = {
      "212\r\n",
      "128 System Hello there\r\n",
      annLine,
      "113 Cara|f1|f2|f3|f4|cid|0|0|f8|f9|f10|0|0|f13|f14|4|127.0.0.1|" + zero + "|<date>|\r\n",
      "113 ||||||0|0||||0|0|||4|127.0.0.1|<date>|" + zero + "|\r\n",
      "113 Bob|f1|f2|f3|f4|bob-client|0|0|f8|f9|f10|0|0|f13|f14|2|127.0.0.1|<date>|" + zero +
          "|\r\n",
      "872 Bob at lunch\r\n",
  };
  EXPECT_EQ(MaskDates(got), expected);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(bob.ReadAvailable(), Lines{got[2]});  // the same line as in her own list
  EXPECT_EQ(guest.ReadAvailable(), Lines{got[2]});

  // Cara comes back: her old entry goes, the list holds only her new record.
  LineClient cara(daemon.port());
  cara.SendLine(LoginLine("Cara", 0));
  const Lines back = cara.ReadAvailable();
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back[0], "212\r\n");
  const auto caraLines = std::count_if(back.begin(), back.end(), [](const std::string& line) {
    return line.rfind("113 Cara|", 0) == 0;
  });
  EXPECT_EQ(caraLines, 1);
  EXPECT_EQ(back.size(), 2u + 4u + 1u);  // 212, topic, four records, Bob's message
  EXPECT_EQ(daemon.Stop(), 0);
}

// Logging in again on a logged-in connection: the nick it had leaves first, as at a close, so no
// client keeps it online; a third client's login then lists it as an offline entry.
TEST(LoginE2E, LoggingInAgainTellsTheOthersTheOldNickLeft) {
  Daemon daemon;
  ASSERT_EQ(daemon.Start(), 0);
  LineClient bob = LoginClient(daemon.port(), "Bob");
  ASSERT_TRUE(bob.IsOpen());

  struct Case {
    const char* name;
    std::string again;
    std::string reply;  // the first line the connection gets back
    bool closes;
  };
  const Case cases[] = {
      {"same nick", LoginLine("Ann", 0), "510\r\n", true},
      {"free nick", LoginLine("Bea", 2), "212\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineClient ann = LoginClient(daemon.port(), "Ann", 1);
    ASSERT_TRUE(ann.IsOpen());
    ASSERT_TRUE(SkipUntil(bob, "113 Ann|"));
    ann.SendLine(c.again);
    EXPECT_EQ(ann.ReadLine(), c.reply);
    EXPECT_EQ(bob.ReadLine(), "016 Ann 4\r\n");
    if (c.closes) {
      EXPECT_TRUE(ann.WaitClosed());
      EXPECT_EQ(bob.ReadAvailable(), Lines{});  // once, not again at the close
    } else {
      const auto bea = bob.ReadLine();
      ASSERT_TRUE(bea);
      EXPECT_EQ(bea->rfind("113 Bea|", 0), 0u) << *bea;
      EXPECT_NE(bea->find("|2|127.0.0.1|"), std::string::npos) << *bea;
    }

    LineClient cara(daemon.port());
    cara.SendLine(LoginLine("Cara"));
    const Lines list = MaskDates(cara.ReadAvailable());
    const auto annLines = std::count_if(list.begin(), list.end(), [](const std::string& line) {
      return line.rfind("113 Ann|", 0) == 0;
    });
    EXPECT_EQ(annLines, 1);
    EXPECT_NE(std::find(list.begin(), list.end(),
                        "113 Ann|f1|f2|f3|f4|cid|0|0|f8|f9|f10|0|0|f13|f14|4|127.0.0.1|"
                        "30-12-1899 00:00:00|<date>|\r\n"),
              list.end())
        << "no offline entry for Ann";
    const bool beaOnline = std::any_of(list.begin(), list.end(), [](const std::string& line) {
      return line.rfind("113 Bea|", 0) == 0 && line.find("|2|127.0.0.1|") != std::string::npos;
    });
    EXPECT_EQ(beaOnline, !c.closes);
    cara.Close();
    ann.Close();
    ASSERT_TRUE(SkipUntil(bob, "016 Cara 4\r\n"));
    bob.ReadAvailable();
  }
  EXPECT_EQ(daemon.Stop(), 0);
}

}  // namespace
}  // namespace korvane::testing
