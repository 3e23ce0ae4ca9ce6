// A [Ban] list of 100 000 entries: what one version costs to take in (parse, index, check), what a
// check then costs, and that the answers are those of the short list's rules. Figures are printed;
// only generous sanity bounds are asserted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "config/access_rules.h"
#include "config/config_check.h"
#include "config/settings.h"
#include "support/temp_dir.h"

namespace korvane {
namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Mostly exact addresses; every tenth a starred client id, each a substring test.
std::string LongBanList(int entries) {
  std::string text = "[General]\nBanMessage=go\n[Ban]\n";
  text.reserve(static_cast<std::size_t>(entries) * 26);
  for (int i = 0; i < entries; ++i) {
    text += std::to_string(i);
    if (i % 10 == 0) {
      text += "=bad-client-" + std::to_string(i) + "*|*\n";
    } else {
      text += "=*|10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) +
              "." + std::to_string(i % 256) + "\n";
    }
  }
  return text;
}

TEST(LongBanList, OneVersionIsTakenInOnceAndEachCheckStaysCheap) {
  const std::string text = LongBanList(100'000);
  auto start = Clock::now();
  auto document = std::make_shared<const IniFile>(IniFile::Parse(text));
  const double parseMs = MsSince(start);
  start = Clock::now();
  const SettingsSnapshot settings(std::make_shared<const SettingsVersion>(document));
  const double indexMs = MsSince(start);
  start = Clock::now();
  const ConfigCheck check = CheckConfigText(text);
  const double checkMs = MsSince(start);
  ASSERT_EQ(settings.BanList().size(), 100'000u);

  constexpr int kChecks = 10'000;
  int banned = 0;
  start = Clock::now();
  for (int i = 0; i < kChecks; ++i) {
    const std::string ip = "10.9." + std::to_string(i % 256) + ".1";
    banned += IsBanned(settings, {"nick", "good-client", ip}) ? 1 : 0;
  }
  const double perCheckUs = MsSince(start) * 1000 / kChecks;
  std::printf("[ figures ] 100000 bans: parse %.1f ms, index %.1f ms, check %.1f ms; "
              "one ban check %.2f us\n",
              parseMs, indexMs, checkMs, perCheckUs);
  EXPECT_EQ(banned, 0);
  EXPECT_TRUE(IsBanned(settings, {"n", "", "10.1.134.159"}));         // the last entry
  EXPECT_TRUE(IsBanned(settings, {"n", "bad-client-99990 v2", "x"}));  // a starred one
  EXPECT_FALSE(IsBanned(settings, {"n", "bad-client-99991", "x"}));
  for (const ListInForce& list : check.lists) {
    if (list.section == "Ban") EXPECT_EQ(list.entries, 100'000);
  }
  EXPECT_LT(parseMs + indexMs + checkMs, 30'000.0);  // sanity only
  EXPECT_LT(perCheckUs, 10'000.0);
}

TEST(LongBanList, TheReaderTakesAnEditInAndReadersNeverWait) {
  testing::TempDir dir;
  const std::string path = dir.WriteFile("korvaneServer.conf", LongBanList(100'000));
  Settings settings(path);
  const AccessSubject late{"n", "late-client", "1.2.3.4"};
  EXPECT_FALSE(IsBanned(settings.Current(), late));
  const std::string next = dir.WriteFile("next.conf", LongBanList(100'000) + "x=late-client|*\n");
  const auto start = Clock::now();
  ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0);
  // Readers that do not wait see the old version or the new one, never anything between.
  int oldSeen = 0;
  double worstCurrentUs = 0;
  while (!settings.UpToDate() && MsSince(start) < 30'000) {
    const auto one = Clock::now();
    const SettingsSnapshot now = settings.Current();
    worstCurrentUs = std::max(worstCurrentUs, MsSince(one) * 1000);
    EXPECT_EQ(now.BanList().size() == 100'000 ? 0 : 1, IsBanned(now, late) ? 1 : 0);
    ++oldSeen;
  }
  const double takenMs = MsSince(start);
  EXPECT_TRUE(IsBanned(settings.Snapshot(), late));
  std::printf("[ figures ] 100000 bans: an edit taken in after %.1f ms; %d reads meanwhile, the "
              "slowest %.1f us\n",
              takenMs, oldSeen, worstCurrentUs);
  EXPECT_LT(takenMs, 30'000.0);  // sanity only
}

}  // namespace
}  // namespace korvane
