// The operator's window apart from a running server: the text format, the token, the settings and
// their warnings, the history ring, the health picture and the watchdog that follows it, the users
// listing a page at a time, and counts that outlive their threads.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "admin/admin_server.h"
#include "admin/admin_settings.h"
#include "admin/api.h"
#include "admin/history.h"
#include "admin/metrics.h"
#include "admin/prometheus.h"
#include "admin/token.h"
#include "common/thread_counts.h"
#include "config/ini_file.h"
#include "support/temp_dir.h"

namespace korvane::admin {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Exercises the admin classes inside one process, with FakeView standing in for the server behind
// them. A test fills the view's public fields, hands the view to AdminServer or AdminApi, and
// judges the result by the response or by the tallies the view keeps. The formatter, token,
// settings, history and health tests need no view, and the last two pass in made-up time points
// instead of sleeping. The watchdog test runs in real time with several threads on one view, so
// turns and watchdogPings are atomic.
class FakeView : public AdminView {
 public:
  Counts ReadCounts() override { return counts; }
  // Pages by index: next becomes the index of the first entry left out, or empty after the last
  // page. With 3 entries and max 2, from 0 gives two entries and next 2, then from 2 gives one
  // entry and no next.
  std::vector<UserEntry> Users(bool offline, std::size_t from, std::size_t max,
                               std::optional<std::size_t>& next) override {
    ++pagesRead;
    const auto& list = offline ? offlineUsers : online;
    std::vector<UserEntry> page;
    for (std::size_t i = from; i < list.size() && page.size() < max; ++i) page.push_back(list[i]);
    next.reset();
    if (from + page.size() < list.size()) next = from + page.size();
    return page;
  }
  std::size_t OfflineEntries() override { return offlineUsers.size(); }
  std::vector<ChannelEntry> Channels() override { return {}; }
  StoredSummary Stored() override { return {}; }
  std::size_t Kick(const std::string&, const std::string&) override { return 0; }
  std::size_t Notice(const std::string&) override { return 0; }
  std::size_t Sweep() override { return 0; }
  ConfigReport Config() override { return {}; }
  // The worker's count stays at 7 but it is marked as waiting, so the health verdict hangs on
  // turns alone.
  std::vector<Beat> Beats() override {
    return {{"event loop 0", turns.load(), false}, {"ping worker", 7, true}};
  }
  // Other states are dropped, so the tally counts nothing but watchdog pings.
  void NotifyServiceManager(const std::string& state) override {
    if (state == "WATCHDOG=1") ++watchdogPings;
  }

  Counts counts;
  std::vector<UserEntry> online;
  std::vector<UserEntry> offlineUsers;
  std::atomic<uint64_t> turns{0};
  std::atomic<int> watchdogPings{0};
  int pagesRead = 0;
};

TEST(AdminText, LabelValuesAndNumbersAreWrittenAsTheFormatWants) {
  // The second literal is not raw, so the input ends in a real newline, which must come out as a
  // backslash and an n.
  EXPECT_EQ(EscapeLabelValue(R"(a"b\c)" "\n"), R"(a\"b\\c\n)");
  EXPECT_EQ(FormatValue(0.25), "0.25");
  EXPECT_EQ(FormatValue(1.0 / 0.0), "+Inf");
  PrometheusText out;
  // An unescaped newline here would end the HELP line early and leave the rest as a line of its
  // own.
  out.Family("x_total", "counter", "Help with a \\ and\na line.");
  out.Sample("x_total", {{"code", "1\"2"}}, uint64_t{3});
  EXPECT_EQ(out.text(),
            "# HELP x_total Help with a \\\\ and\\na line.\n# TYPE x_total counter\n"
            "x_total{code=\"1\\\"2\"} 3\n");
}

TEST(AdminText, TheHistogramIsCumulativeAndEndsInItsCount) {
  Counts c;
  c.durationBounds = {0.001, 0.01};
  // Each bucket holds its own count and the rendering adds them up: 2, then 2 + 3 = 5, then the
  // total of 6 for +Inf.
  c.durationBuckets = {2, 3};
  c.durationCount = 6;  // one above the last bound
  c.durationSum = 0.5;
  const std::string text = RenderMetrics(c, {}, "1.2.3");
  EXPECT_NE(text.find("korvane_command_duration_seconds_bucket{le=\"0.001\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("korvane_command_duration_seconds_bucket{le=\"0.01\"} 5\n"), std::string::npos);
  EXPECT_NE(text.find("korvane_command_duration_seconds_bucket{le=\"+Inf\"} 6\n"), std::string::npos);
  EXPECT_NE(text.find("korvane_command_duration_seconds_count 6\n"), std::string::npos);
  EXPECT_NE(text.find("korvane_build_info{version=\"1.2.3\"} 1\n"), std::string::npos);
}

TEST(AdminToken, TheBearerHeaderAndTheComparison) {
  struct Case {
    std::string header;
    std::optional<std::string> token;
  };
  // The scheme matches in either letter case and a trailing space is cut, but the space after the
  // scheme and a token that is not empty are both required.
  for (const Case& c : std::vector<Case>{{"Bearer abc", "abc"},
                                         {"bearer abc ", "abc"},
                                         {"Bearer ", std::nullopt},
                                         {"Basic abc", std::nullopt},
                                         {"Bearerabc", std::nullopt},
                                         {"", std::nullopt}}) {
    const auto got = BearerToken(c.header);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.token) << c.header;
  }
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  // One is a prefix of the other, so comparing just the shared length would wrongly match.
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

TEST(AdminToken, TheFileIsReadAgainWhenItChanges) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/token";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // token is checked. The first line counts, without its carriage return.
  std::ofstream(path) << "first-token\r\nignored\n";
  TokenFile token(path);
  EXPECT_TRUE(token.Accepts("Bearer first-token"));
  EXPECT_FALSE(token.Accepts("Bearer ignored"));
  std::ofstream(path) << "second-token-longer\n";
  EXPECT_FALSE(token.Accepts("Bearer first-token"));
  EXPECT_TRUE(token.Accepts("Bearer second-token-longer"));
  ::unlink(path.c_str());
  EXPECT_FALSE(token.Accepts("Bearer second-token-longer"));  // gone: nothing matches
  std::ofstream(path) << "\n";
  EXPECT_FALSE(token.Accepts("Bearer "));  // an empty token matches nothing either
}

TEST(AdminSettingsTest, ListenAndTokenFileAreReadWithTheirWarnings) {
  testing::TempDir dir;
  const std::string config = dir.path() + "/korvaneServer.conf";
  const std::string tokenPath = dir.path() + "/short.token";
  std::ofstream(tokenPath) << "short\n";
  ::chmod(tokenPath.c_str(), 0644);
  // The text is parsed from memory; the config path serves to place a relative token file, so
  // short.token is found beside it.
  const auto read = [&](const std::string& text) {
    return ReadAdminSettings(SettingsSnapshot(std::make_shared<const IniFile>(IniFile::Parse(text))), config);
  };
  AdminSettings s = read("[General]\nAdminListen=127.0.0.1:6000\nAdminTokenFile=short.token\n");
  EXPECT_EQ(s.address, "127.0.0.1");
  EXPECT_EQ(s.port, 6000);
  EXPECT_EQ(s.tokenFile, tokenPath);
  const auto warnings = AdminConfigWarnings(s);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("can be read by other users"), std::string::npos);
  EXPECT_NE(warnings[1].find("shorter than 16"), std::string::npos);

  EXPECT_TRUE(read("[General]\n").listen.empty());
  EXPECT_TRUE(AdminConfigWarnings(read("[General]\n")).empty());
  s = read("[General]\nAdminListen=0.0.0.0:5481\nAdminTokenFile=/nonexistent/t\n");
  const auto open = AdminConfigWarnings(s);
  EXPECT_NE(open[0].find("not on loopback"), std::string::npos);
  EXPECT_NE(open[1].find("cannot be read"), std::string::npos);
  // A host name, a port above 65535 and a port that is no number are each reported in problem, not
  // thrown.
  for (const std::string bad : {"localhost:1", "127.0.0.1:70000", "127.0.0.1:x"}) {
    EXPECT_FALSE(read("[General]\nAdminListen=" + bad + "\n").problem.empty()) << bad;
  }
}

TEST(AdminHistory, AFixedRingOfRatesOverTheInterval) {
  History history;
  HistoryReading r;
  r.at = std::chrono::steady_clock::time_point{};
  // Five more readings than the ring holds push out stamps 0 to 4, so the oldest one left is 5.
  for (std::size_t i = 0; i < kHistorySamples + 5; ++i) {
    r.unixSeconds = static_cast<int64_t>(i);
    // The steady clock moves 10 s a reading while unixSeconds moves 1, so rates worked out from
    // the wall time would come out ten times too high.
    r.at += 10s;
    r.linesSent += 100;     // 10 a second
    r.loginsAccepted += 1;  // 6 a minute
    history.Add(r);
  }
  const auto samples = history.Samples();
  ASSERT_EQ(samples.size(), kHistorySamples);
  EXPECT_EQ(samples.front().unixSeconds, 5);
  EXPECT_EQ(samples.back().unixSeconds, static_cast<int64_t>(kHistorySamples + 4));
  EXPECT_DOUBLE_EQ(samples.back().linesSentPerSecond, 10);
  EXPECT_DOUBLE_EQ(samples.back().loginsPerMinute, 6);
}

TEST(AdminHealth, OneThatStopsTurningIsNamedAndAWaitingWorkerIsNot) {
  HealthTracker health(5s);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  health.Observe({{"loop", 1, false}, {"worker", 1, true}}, t0);
  // The loop's count moves here, so it is 4 s old at t0 + 8s and 6 s old at t0 + 10s, past the 5 s
  // limit. The worker has not moved since t0 but is waiting, which excuses it.
  health.Observe({{"loop", 2, false}, {"worker", 1, true}}, t0 + 4s);
  EXPECT_EQ(health.Stuck(t0 + 8s), std::nullopt);
  EXPECT_EQ(health.Stuck(t0 + 10s), "loop");
  // Both counts move and the worker no longer waits, so both are 6 s old at t0 + 16s; Stuck gives
  // one name, here the loop's.
  health.Observe({{"loop", 3, false}, {"worker", 2, false}}, t0 + 10s);
  EXPECT_EQ(health.Stuck(t0 + 14s), std::nullopt);
  EXPECT_EQ(health.Stuck(t0 + 16s), "loop");  // and the worker, stuck in a run
}

TEST(AdminWatchdog, PingsOnlyWhileEveryLoopTurns) {
  FakeView view;
  AdminRuntime runtime;
  runtime.watchdog = 100ms;
  runtime.healthStale = 300ms;
  // No listen address is set and no start call follows, so the watchdog has to run from
  // construction on.
  AdminServer server(view, AdminSettings{}, runtime);
  std::atomic<bool> turning{true};
  std::thread loop([&] {
    // The bound of 200 turns of 5 ms lasts at least a second, longer than the 500 ms measured, and
    // still ends the thread by itself.
    for (int i = 0; i < 200 && turning; ++i) {
      ++view.turns;
      std::this_thread::sleep_for(5ms);
    }
  });
  std::this_thread::sleep_for(500ms);
  turning = false;
  loop.join();
  const int whileTurning = view.watchdogPings.load();
  // Half a second holds five periods of 100 ms, so asking for four leaves some slack.
  EXPECT_GE(whileTurning, 4);
  std::this_thread::sleep_for(400ms);  // the stale time passes
  const int atStuck = view.watchdogPings.load();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(view.watchdogPings.load(), atStuck);
}

TEST(AdminApiTest, UsersAreListedAPageAtATimeAsOneJsonDocument) {
  FakeView view;
  for (int i = 0; i < 600; ++i) view.online.push_back({"n" + std::to_string(i), "127.0.0.1", "c", 0, "", "t", ""});
  view.offlineUsers.push_back({"gone", "10.0.0.1", "", 4, "", "", "t2"});
  // The byte 0xff is never valid UTF-8, and nlohmann's dump throws on such text by default.
  view.online[3].nick = "bad\xff";  // 8-bit nick bytes do not break the document
  testing::TempDir dir;
  std::ofstream(dir.path() + "/t") << "tok\n";
  TokenFile token(dir.path() + "/t");
  History history;
  HealthTracker health;
  AdminApi api(view, &token, history, health, "v", "");
  HttpRequest request{"GET", "/v1/users", {{"offline", "1"}}, "Bearer tok", ""};
  HttpResponse response = api.Handle(request);
  ASSERT_EQ(response.status, 200);
  ASSERT_TRUE(response.stream);
  // Next appends to body, so the pieces join into the one document parsed below.
  std::string body;
  int pieces = 0;
  while (response.stream->Next(body)) ++pieces;
  const Json json = Json::parse(body);
  EXPECT_EQ(json["online"].size(), 600u);
  EXPECT_EQ(json["offline"].size(), 1u);
  EXPECT_EQ(json["offline_entries"], 1);
  EXPECT_EQ(json["offline"][0]["disconnected_at"], "t2");
  EXPECT_GE(view.pagesRead, 4);  // 600 online in pages of kUsersPage, then the offline ones
  EXPECT_GE(pieces, 4);
}

TEST(AdminCounts, ACountOutlivesTheThreadThatKeptIt) {
  // Counts are shared by the whole process and other tests may have added to this one, so the
  // check is on the difference.
  const uint64_t before = ThreadCounts::Sum(count_slot::kOtherCommand);
  std::thread([] { ThreadCounts::Add(count_slot::kOtherCommand, 5); }).join();
  std::thread([] { ThreadCounts::Add(count_slot::kOtherCommand, 2); }).join();
  EXPECT_EQ(ThreadCounts::Sum(count_slot::kOtherCommand), before + 7);
}

}  // namespace
}  // namespace korvane::admin
