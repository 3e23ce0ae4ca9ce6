// The operator's window on a running server: the metrics count what happened, the API refuses
// whoever has no token and steers the chat when given one, the listener keeps its limits, a slow
// admin client holds nothing up, the watchdog pings only while healthy, and korvanectl.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/http_client.h"
#include "support/daemon.h"
#include "support/line_client.h"
#include "support/login.h"
#include "support/sockets.h"
#include "support/temp_dir.h"

namespace korvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using admin::HttpCall;
using admin::HttpResult;

// Written to the token file with a trailing newline but sent without one, so the tests also depend
// on the server ignoring that newline.
const std::string kToken = "s3cret-token-for-the-tests-0123";

// Swaps the last component of the server's path for the tool's name, so both binaries must sit in
// one directory and DefaultBinary must return a path with a slash in it.
std::string CtlBinary() {
  const std::string server = Daemon::DefaultBinary();
  return server.substr(0, server.rfind('/')) + "/korvanectl";
}

// A server with the admin listener on a free loopback port and a token file beside the
// configuration.
class AdminServer : public ::testing::Test {
 protected:
  // Returns void because ASSERT_EQ leaves through a bare return. The extra text goes straight
  // after the [General] lines, so plain keys such as MaxChannels=1 belong to that section unless
  // the text opens another.
  void Start(const std::string& extra = "", bool withToken = true) {
    adminPort_ = FreePort();
    std::string general = "[General]\nListeningInterface=127.0.0.1\nAdminListen=127.0.0.1:" +
                          std::to_string(adminPort_) + "\n";
    if (withToken) {
      const std::string path = daemon_.dir().path() + "/admin.token";
      // The temporary stream is destroyed at the end of the statement, so the token is flushed and
      // the file closed before its mode is narrowed and the server starts.
      std::ofstream(path) << kToken << "\n";
      ::chmod(path.c_str(), 0600);
      general += "AdminTokenFile=admin.token\n";
    }
    ASSERT_EQ(daemon_.Start(general + extra), 0) << daemon_.LauncherOutput();
  }
  // The default argument is the right token. Tests of the open pages or of refusals pass their
  // own.
  HttpResult Get(const std::string& path, const std::string& token = kToken) {
    return HttpCall("127.0.0.1", adminPort_, "GET", path, token);
  }
  HttpResult Post(const std::string& path, const std::string& body, const std::string& token = kToken) {
    return HttpCall("127.0.0.1", adminPort_, "POST", path, token, body);
  }
  // The metrics once the launcher's own probe of the chat port has come and gone.
  std::map<std::string, double> Baseline() {
    // Polls until no chat connection is open, at least one was accepted, and as many were closed
    // by the client as were accepted. After 5 seconds it gives up and returns the last scrape
    // without failing, so callers should compare against these values rather than assume fixed
    // ones.
    std::map<std::string, double> m;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    do {
      m = Metrics();
    } while ((m["korvane_connections"] != 0 || m["korvane_connections_accepted_total"] == 0 ||
              m["korvane_connections_closed_total{reason=\"client\"}"] !=
                  m["korvane_connections_accepted_total"]) &&
             Clock::now() < deadline);
    return m;
  }
  // Every sample of the page: "name{labels}" -> value.
  std::map<std::string, double> Metrics() {
    // Asked with an empty token, so each scrape also checks that the page is open and has the text
    // exposition type.
    const HttpResult r = Get("/metrics", "");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType.rfind("text/plain; version=0.0.4", 0), 0u) << r.contentType;
    std::map<std::string, double> samples;
    std::istringstream lines(r.body);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty() || line[0] == '#') continue;
      // Splits at the last space, because a quoted label value may hold spaces itself. The line
      // korvane_logins_total{result="ban"} 0 becomes the key korvane_logins_total{result="ban"}
      // with the value 0.
      const auto space = line.rfind(' ');
      EXPECT_NE(space, std::string::npos) << line;
      samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
  }

  // gtest builds a new fixture for each test, so every test has its own server, directory and
  // counters starting from zero.
  Daemon daemon_;
  // Stays 0 until Start picks a port, so Get, Post and Metrics are of use only after Start.
  int adminPort_ = 0;
};

// The status is the exit code, or -1 if the pipe could not be made or the child did not exit
// normally, for instance when a signal ended it.
struct CtlRun {
  int status = -1;
  std::string out;
};

// korvanectl with these arguments, its stdout and stderr together.
CtlRun Ctl(const std::vector<std::string>& args) {
  // The strings own the bytes that argv points into, so this vector must be complete before the
  // pointers are taken and must not change until the fork.
  std::vector<std::string> all{CtlBinary()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  // execv finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  int pipeFds[2];
  // Close-on-exec shuts both original descriptors in the child at exec. The copies that dup2 makes
  // on 1 and 2 don't inherit the flag, so the tool's output still reaches the pipe.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  // The child only redirects its output and calls exec. If exec fails it leaves with 127 through
  // _exit, which skips the exit handlers and buffered output copied from the test process.
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // The parent has closed its own write end by now. Otherwise the read below would never see end
  // of file, even after the child had gone.
  CtlRun run;
  char buffer[4096];
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    pollfd p{pipeFds[0], POLLIN, 0};
    // The one-second wait lets the loop look at its deadline again while the tool is silent.
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    // Zero means that every write end is closed, which normally happens when the tool exits.
    if (n <= 0) break;
    run.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Two logins succeed and a third is refused, then three messages are relayed. Totals known exactly
// are compared with EXPECT_EQ, while line and byte counters are compared as differences with
// EXPECT_GE, since the server may send or read other lines as well.
TEST_F(AdminServer, MetricsCountWhatWasDoneInTheirSeries) {
  Start();
  // The launcher's own probe of the chat port is a connection too.
  const double acceptedBefore = Baseline()["korvane_connections_accepted_total"];
  LineClient alice = LoginClient(daemon_.port(), "alice");
  LineClient bob = LoginClient(daemon_.port(), "bob");
  ASSERT_TRUE(alice.IsOpen() && bob.IsOpen());
  LineClient again(daemon_.port());
  again.SendLine(LoginLine("alice"));
  EXPECT_TRUE(again.WaitClosed());  // the nick is in use
  // Taken after the logins, so the differences further down leave out the login traffic.
  const std::map<std::string, double> beforeRelays = Metrics();
  EXPECT_GT(beforeRelays.at("korvane_lines_sent_total"), 0);  // the logins' lines
  std::size_t relayedBytes = 0;
  std::size_t readBytes = 0;
  for (int i = 0; i < 3; ++i) {
    const std::string line = "127 bob hello " + std::to_string(i);
    alice.SendLine(line);
    const std::string relayed = "028 alice hello " + std::to_string(i) + "\r\n";
    EXPECT_EQ(bob.ReadLine(), relayed);
    // "028 alice hello 0" with its CR LF is 19 bytes, so the three relays come to 57.
    relayedBytes += relayed.size();
    // Counts one byte for the line end, the least a line can have: "127 bob hello 0" is 15
    // characters, so 16 each and 48 in all.
    readBytes += line.size() + 1;
  }
  std::map<std::string, double> m;
  // The server may still be counting the refused connection as open, so scrape until only alice
  // and bob are left.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  do {
    m = Metrics();
  } while (m["korvane_connections"] != 2 && Clock::now() < deadline);
  EXPECT_EQ(m["korvane_logins_total{result=\"accepted\"}"], 2);
  EXPECT_EQ(m["korvane_logins_total{result=\"nick_taken\"}"], 1);
  EXPECT_EQ(m["korvane_logins_total{result=\"ban\"}"], 0);
  EXPECT_EQ(m["korvane_commands_total{code=\"127\"}"], 3);
  EXPECT_EQ(m["korvane_commands_total{code=\"112\"}"], 3);
  EXPECT_EQ(m["korvane_commands_total{code=\"other\"}"], 0);
  // The three relays are counted by the loops that moved them.
  EXPECT_GE(m["korvane_lines_sent_total"] - beforeRelays.at("korvane_lines_sent_total"), 3);
  EXPECT_GE(m["korvane_bytes_sent_total"] - beforeRelays.at("korvane_bytes_sent_total"),
            static_cast<double>(relayedBytes));
  EXPECT_GE(m["korvane_bytes_received_total"] - beforeRelays.at("korvane_bytes_received_total"),
            static_cast<double>(readBytes));
  EXPECT_EQ(m["korvane_users_online"], 2);
  EXPECT_EQ(m["korvane_connections"], 2);
  // alice, bob and the refused second alice make three. The scrapes use the admin port and are not
  // part of this count.
  EXPECT_EQ(m["korvane_connections_accepted_total"] - acceptedBefore, 3);
  EXPECT_EQ(m["korvane_connections_closed_total{reason=\"server\"}"], 1);  // the refused login
  EXPECT_EQ(m["korvane_build_info{version=\"0.1.0\"}"], 1);
  EXPECT_GT(m["process_resident_memory_bytes"], 0);
  EXPECT_GT(m["process_open_fds"], 0);
  // Tells a time in seconds since the epoch from an uptime, which would be far smaller.
  EXPECT_GT(m["process_start_time_seconds"], 1.6e9);
  // Every series the operator's dashboards and alerts name is there.
  for (const char* name :
       {"korvane_users_offline", "korvane_channels", "korvane_stored_messages",
        "korvane_failed_commands_total", "korvane_lines_sent_total", "korvane_bytes_sent_total",
        "korvane_bytes_received_total", "korvane_output_queued_bytes", "korvane_stored_delivered_total",
        "korvane_stored_expired_total", "korvane_config_warnings", "korvane_command_duration_seconds_count",
        "korvane_command_duration_seconds_sum", "process_cpu_seconds_total",
        "korvane_limit_events_total{limit=\"CommandRate\"}", "korvane_write_failures_total{file=\"report\"}",
        "korvane_write_failures_total{file=\"stored\"}",
        "korvane_command_duration_seconds_bucket{le=\"+Inf\"}"}) {
    // Uses count, because operator[] would insert a missing name with the value 0 and hide its
    // absence.
    EXPECT_EQ(m.count(name), 1u) << name;
  }
  // No config warning for the two admin settings themselves.
  EXPECT_EQ(m["korvane_config_warnings"], 0);

  // Counters only grow: a second scrape after more traffic.
  alice.SendLine("127 bob once more");
  // Waiting for the relay makes sure the server has handled the fourth message before the next
  // scrape.
  EXPECT_TRUE(bob.ReadLine().has_value());
  const auto later = Metrics();
  for (const auto& [name, value] : m) {
    // Gauges may fall between scrapes, so only names holding _total are compared. A series that
    // vanished makes at() throw, which fails the test.
    if (name.find("_total") == std::string::npos) continue;
    EXPECT_GE(later.at(name), value) << name;
  }
  EXPECT_EQ(later.at("korvane_commands_total{code=\"127\"}"), 4);
}

// The first channel takes the only place and the second goes over the cap. The clients read no
// reply, so the test polls the counter, then checks that the other cap's series was not touched.
TEST_F(AdminServer, TheChannelCapsCountInTheLimitEvents) {
  Start("MaxChannels=1\n");
  LineClient alice = LoginClient(daemon_.port(), "alice");
  ASSERT_TRUE(alice.IsOpen());
  alice.SendLine("250 first|one|0|5|0");
  alice.SendLine("250 second|one too many|0|5|0");
  std::map<std::string, double> m;
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  do {
    m = Metrics();
  } while (m["korvane_limit_events_total{limit=\"MaxChannels\"}"] < 1 && Clock::now() < deadline);
  EXPECT_EQ(m["korvane_limit_events_total{limit=\"MaxChannels\"}"], 1);
  EXPECT_EQ(m["korvane_limit_events_total{limit=\"MaxChannelEntries\"}"], 0);
}

TEST_F(AdminServer, EveryV1PathRefusesAMissingOrWrongToken) {
  Start();
  // The last path does not exist, yet must give 401 like the others: a caller without the token
  // can't learn which paths there are.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"GET", "/v1/users"},   {"GET", "/v1/channels"}, {"GET", "/v1/stored"},
      {"POST", "/v1/kick"},   {"POST", "/v1/notice"},  {"POST", "/v1/sweep"},
      {"GET", "/v1/config"},  {"GET", "/v1/history"},  {"GET", "/v1/nonexistent"}};
  // Near misses: one token of the right length that differs only in its last character, and below
  // it the right token with one character too many. A comparison of lengths or of a prefix alone
  // would let one of them through.
  std::string sameLength = kToken;
  sameLength.back() = 'X';
  for (const auto& [method, path] : paths) {
    for (const std::string& token : {std::string(), std::string("wrong"), sameLength, kToken + "x"}) {
      const HttpResult r = HttpCall("127.0.0.1", adminPort_, method, path, token, "{}");
      EXPECT_EQ(r.status, 401) << method << " " << path << " token '" << token << "'";
      EXPECT_TRUE(Json::parse(r.body).contains("error")) << r.body;
    }
  }
  // The token is never logged.
  EXPECT_EQ(daemon_.LauncherOutput().find(kToken), std::string::npos);
  // /metrics and /healthz are open.
  EXPECT_EQ(Get("/metrics", "").status, 200);
  const HttpResult health = Get("/healthz", "");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
}

// With no token configured, the right-looking token and the empty one get the same 403, not 401.
// It also comes ahead of the path and method checks, as /v1/x and a GET of /v1/kick show.
TEST_F(AdminServer, WithoutATokenFileEveryV1PathIsForbidden) {
  Start("", /*withToken=*/false);
  for (const std::string path : {"/v1/users", "/v1/kick", "/v1/config", "/v1/x"}) {
    EXPECT_EQ(Get(path, kToken).status, 403) << path;
    EXPECT_EQ(Get(path, "").status, 403) << path;
  }
  EXPECT_EQ(Get("/metrics", "").status, 200);
}

TEST_F(AdminServer, KickNoticeAndSweepReachTheChatSockets) {
  Start("BanMessage=you are banned\n");
  // Scraped before the logins, so the last check can show that neither the kick nor the sweep was
  // counted as a close by the client.
  auto before = Baseline();
  LineClient alice = LoginClient(daemon_.port(), "alice", 0, "alicecid");
  LineClient bob = LoginClient(daemon_.port(), "bob", 0, "bobcid");
  LineClient carol = LoginClient(daemon_.port(), "carol", 0, "carolcid");
  ASSERT_TRUE(alice.IsOpen() && bob.IsOpen() && carol.IsOpen());
  // Drops lines already waiting, such as those caused by the later logins, because the reads below
  // expect the notice as the very next line.
  alice.ReadAvailable();
  bob.ReadAvailable();

  HttpResult r = Post("/v1/notice", R"({"text":"restart in 5 minutes"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["sent"], 3);
  for (LineClient* c : {&alice, &bob, &carol}) {
    EXPECT_EQ(c->ReadLine(), "128 System restart in 5 minutes\r\n");
  }

  r = Post("/v1/kick", R"({"nick":"bob","reason":"behave"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["closed"], 1);
  EXPECT_EQ(bob.ReadLine(), "128 System behave\r\n");
  EXPECT_TRUE(bob.WaitClosed());
  EXPECT_EQ(alice.ReadLine(), "016 bob 4\r\n");  // told as for any close
  EXPECT_EQ(carol.ReadLine(), "016 bob 4\r\n");
  // bob is gone, so nobody matches. The attempt still counts as a kick action, which is why that
  // series ends at 2.
  EXPECT_EQ(Post("/v1/kick", R"({"nick":"bob"})").status, 404);

  // An edited [Ban] takes effect at once, with the minute sweep's line and close.
  std::ofstream(daemon_.ConfigPath(), std::ios::app) << "[Ban]\n1=carolcid|\n";
  // The entry appended above names the client id carol logged in with. The stream is closed before
  // this call, so the sweep finds the whole line in the file, and no separate reload is asked for.
  r = Post("/v1/sweep", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["closed"], 1);
  EXPECT_EQ(carol.ReadLine(), "128 System you are banned\r\n");
  EXPECT_TRUE(carol.WaitClosed());
  EXPECT_EQ(alice.ReadLine(), "016 carol 4\r\n");

  r = Get("/v1/users?offline=1");
  ASSERT_EQ(r.status, 200);
  const Json users = Json::parse(r.body);
  ASSERT_EQ(users["online"].size(), 1u);
  EXPECT_EQ(users["online"][0]["nick"], "alice");
  EXPECT_EQ(users["online"][0]["client_id"], "alicecid");
  EXPECT_EQ(users["online"][0]["address"], "127.0.0.1");
  // A form like YYYY-MM-DDTHH:MM:SSZ has 10 + 1 + 8 + 1 = 20 characters.
  EXPECT_EQ(users["online"][0]["connected_at"].get<std::string>().size(), 20u);  // ...T..:..:..Z
  // bob and carol, the two who were closed.
  EXPECT_EQ(users["offline_entries"], 2);
  EXPECT_EQ(users["offline"].size(), 2u);

  const auto m = Metrics();
  EXPECT_EQ(m.at("korvane_connections_closed_total{reason=\"server\"}"), 1);  // bob, kicked
  EXPECT_EQ(m.at("korvane_connections_closed_total{reason=\"ban\"}"), 1);     // carol, swept
  EXPECT_EQ(m.at("korvane_connections_closed_total{reason=\"client\"}"),
            before["korvane_connections_closed_total{reason=\"client\"}"]);
  EXPECT_EQ(m.at("korvane_admin_actions_total{action=\"kick\"}"), 2);  // one found nobody
  EXPECT_EQ(m.at("korvane_admin_actions_total{action=\"notice\"}"), 1);
  EXPECT_EQ(m.at("korvane_admin_actions_total{action=\"sweep\"}"), 1);
}

TEST_F(AdminServer, ErrorsHaveTheirCodesAndJsonBodies) {
  Start();
  struct Case {
    std::string method, path, body;
    std::vector<std::string> headers;
    int status;
  };
  // 70 * 1024 is 71680 bytes, for the 413 case. The notice of 1001 characters is refused with 400
  // instead, so the text has a much lower limit of its own than the body.
  const std::string big(70 * 1024, 'a');
  const std::vector<Case> cases = {
      {"POST", "/v1/kick", "not json", {}, 400},
      {"POST", "/v1/kick", R"(["bob"])", {}, 400},
      {"POST", "/v1/kick", R"({"nick":5})", {}, 400},
      {"POST", "/v1/notice", R"({"text":"two\r\nlines"})", {}, 400},
      {"POST", "/v1/notice", R"({"text":"nul\u0000"})", {}, 400},
      {"POST", "/v1/notice", "{\"text\":\"" + std::string(1001, 'x') + "\"}", {}, 400},
      {"GET", "/v1/nothing", "", {}, 404},
      {"GET", "/nothing.js", "", {}, 404},
      {"GET", "/../etc/passwd", "", {}, 404},
      {"GET", "/v1/kick", "", {}, 405},
      {"POST", "/v1/users", "{}", {}, 405},
      {"DELETE", "/metrics", "", {}, 405},
      {"POST", "/v1/notice", "{\"text\":\"" + big + "\"}", {}, 413},
      {"GET", "/v1/users", "", {"X-Filler: " + std::string(9 * 1024, 'h')}, 431},
  };
  for (const Case& c : cases) {
    // Raw requests: the headers of the 431 case are not something the client helper sends.
    const int fd = ConnectTo(adminPort_);
    ASSERT_GE(fd, 0);
    // Each request carries the right token, so the answer is the error under test and not a 401.
    // Connection: close lets the read loop end at end of file.
    std::string request = c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" +
                          "Authorization: Bearer " + kToken + "\r\n";
    for (const std::string& h : c.headers) request += h + "\r\n";
    // The length is counted from the body, so requests without one carry no Content-Length.
    if (!c.body.empty()) request += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    request += "\r\n" + c.body;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string response;
    bool eof = false;
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!eof && Clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 200);
      response += ReadNow(fd, &eof);
    }
    ::close(fd);
    // "HTTP/1.1 413" is 12 characters: the code starts at offset 9, where atoi reads it and stops
    // at the next space.
    ASSERT_GE(response.size(), 12u) << c.method << " " << c.path;
    EXPECT_EQ(std::atoi(response.c_str() + 9), c.status) << c.method << " " << c.path;
    const auto body = response.substr(response.find("\r\n\r\n") + 4);
    // Cuts off whatever follows the last brace. With exceptions turned off, a bad body gives a
    // discarded value, so the check below can report the body instead of throwing.
    const Json json = Json::parse(body.substr(0, body.find_last_of('}') + 1), nullptr, false);
    EXPECT_TRUE(!json.is_discarded() && json.contains("error")) << c.path << ": " << body;
  }
}

// The request's headers are never finished. Between the single bytes, alice and bob exchange a
// message each round, which shows that the chat keeps moving while the admin connection hangs.
TEST_F(AdminServer, ASlowAdminClientIsClosedAndHoldsNoRelayUp) {
  Start();
  LineClient alice = LoginClient(daemon_.port(), "alice");
  LineClient bob = LoginClient(daemon_.port(), "bob");
  ASSERT_TRUE(alice.IsOpen() && bob.IsOpen());
  const int slow = ConnectTo(adminPort_);
  ASSERT_GE(slow, 0);
  const auto opened = Clock::now();
  ::send(slow, "GET /metrics HTTP/1.1\r\nHost: x\r\n", 33, MSG_NOSIGNAL);
  bool closed = false;
  std::chrono::milliseconds worstRelay{0};
  // Thirty rounds of up to half a second give about 15 seconds, just past the latest close
  // accepted below.
  for (int i = 0; i < 30 && !closed; ++i) {
    // One more header byte every half second: never idle long enough for an idle time-out.
    ::send(slow, "X", 1, MSG_NOSIGNAL);
    const auto sent = Clock::now();
    alice.SendLine("127 bob ping " + std::to_string(i));
    EXPECT_EQ(bob.ReadLine(), "028 alice ping " + std::to_string(i) + "\r\n");
    worstRelay = std::max(worstRelay, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent));
    pollfd p{slow, POLLIN, 0};
    // The poll also sets the pace of the loop. Readable may mean an error reply rather than a
    // close, so only end of file ends the loop.
    if (::poll(&p, 1, 500) > 0) {
      bool eof = false;
      ReadNow(slow, &eof);
      closed = eof;
    }
  }
  ::close(slow);
  EXPECT_TRUE(closed) << "the slow request was not closed";
  const auto after = Clock::now() - opened;
  // Bytes kept arriving until the end, so a close inside this window has to come from a limit on
  // the whole request, not on silence.
  EXPECT_GE(after, std::chrono::seconds(9));
  EXPECT_LE(after, std::chrono::seconds(14));
  EXPECT_LT(worstRelay, std::chrono::milliseconds(1000));
  // The listener still answers.
  EXPECT_EQ(Get("/healthz", "").status, 200);
}

TEST_F(AdminServer, AtMostSixtyFourAdminConnectionsAtOnce) {
  Start();
  // Each asks and keeps its connection: the 65th and later wait (unaccepted) until one goes.
  std::vector<int> fds;
  // Without Connection: close, HTTP/1.1 keeps the connection open after the answer, so each served
  // client goes on holding its place.
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 70; ++i) {
    const int fd = ConnectTo(adminPort_);
    // Connecting succeeds even past the limit, because the kernel completes the handshake and
    // queues the connection until the server accepts it.
    ASSERT_GE(fd, 0);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  }
  // True only if bytes arrive within the wait; a connection closed without an answer counts as not
  // served.
  const auto answered = [&](int fd, int waitMs) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, waitMs) > 0 && !ReadNow(fd).empty();
  };
  int served = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (const int fd : fds) served += answered(fd, 0) ? 1 : 0;
  EXPECT_EQ(served, 64);
  // Once some go, the waiting ones are served.
  for (int i = 0; i < 10; ++i) ::close(fds[static_cast<std::size_t>(i)]);
  int late = 0;
  // Connections are accepted in the order they came, so the last six of the 70 are the ones still
  // waiting. The ten closed above leave room for them all.
  for (std::size_t i = 64; i < fds.size(); ++i) late += answered(fds[i], 2000) ? 1 : 0;
  EXPECT_EQ(late, 6);
  for (std::size_t i = 10; i < fds.size(); ++i) ::close(fds[i]);
}

TEST_F(AdminServer, AListenerThatCannotBindStopsTheStart) {
  // A port that is in use: another server's chat port.
  Daemon other;
  ASSERT_EQ(other.Start("[General]\nListeningInterface=127.0.0.1\n"), 0);
  // Calls the daemon directly, because the fixture's Start asserts success. The other server must
  // stay alive meanwhile to hold the port.
  const int status = daemon_.Start("[General]\nListeningInterface=127.0.0.1\nAdminListen=127.0.0.1:" +
                                   std::to_string(other.port()) + "\n");
  EXPECT_NE(status, 0);
  EXPECT_NE(daemon_.LauncherOutput().find("cannot listen on 127.0.0.1:" + std::to_string(other.port()) +
                                          " (AdminListen): "),
            std::string::npos)
      << daemon_.LauncherOutput();
}

// The steps build on one another: the notice needs both users online, the kick then removes bob,
// and the server is stopped only for the last check.
TEST_F(AdminServer, KorvanectlRunsEachCommandWithItsExitCode) {
  Start();
  LineClient alice = LoginClient(daemon_.port(), "alice");
  LineClient bob = LoginClient(daemon_.port(), "bob");
  ASSERT_TRUE(alice.IsOpen() && bob.IsOpen());
  const std::string config = daemon_.ConfigPath();

  CtlRun run = Ctl({"--config", config, "users"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("NICK"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("alice"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("2 online"), std::string::npos) << run.out;
  run = Ctl({"--config", config, "--json", "users"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(Json::parse(run.out)["online"].size(), 2u) << run.out;
  for (const std::string command : {"channels", "stored", "sweep", "health", "metrics"}) {
    run = Ctl({"--config", config, command});
    EXPECT_EQ(run.status, 0) << command << ": " << run.out;
  }
  EXPECT_NE(Ctl({"--config", config, "metrics"}).out.find("korvane_build_info"), std::string::npos);
  // bob logged in after alice, so lines may be waiting for her. They are dropped so that her next
  // line is the notice.
  alice.ReadAvailable();
  run = Ctl({"--config", config, "notice", "hello all"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(alice.ReadLine(), "128 System hello all\r\n");
  EXPECT_EQ(bob.ReadLine(), "128 System hello all\r\n");
  run = Ctl({"--config", config, "kick", "bob", "bye"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(bob.ReadLine(), "128 System bye\r\n");
  EXPECT_TRUE(bob.WaitClosed());
  // Errors: one line, exit 1.
  run = Ctl({"--config", config, "kick", "nobody"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("korvanectl: HTTP 404"), std::string::npos) << run.out;
  run = Ctl({"--config", daemon_.dir().path() + "/missing.conf", "users"});
  EXPECT_EQ(run.status, 1) << run.out;
  // Usage errors: exit 2.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"bogus"}, {"kick"}, {"--frob", "users"}, {"users", "extra"}}) {
    // A valid configuration comes first in each case, so exit code 2 can only be due to the
    // arguments: no command, an unknown one, a missing nick, an unknown option or one argument too
    // many.
    std::vector<std::string> full{"--config", config};
    full.insert(full.end(), args.begin(), args.end());
    EXPECT_EQ(Ctl(full).status, 2) << (args.empty() ? "(none)" : args[0]);
  }
  // A server that is not there.
  daemon_.Stop();
  // The configuration still names the admin address, but nothing listens there any more.
  run = Ctl({"--config", config, "health"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("cannot connect"), std::string::npos) << run.out;
}

// The watchdog pings go to a plain notify socket, as systemd's do.
TEST(AdminWatchdog, PingsTheServiceManagerWhileHealthy) {
  TempDir dir;
  const std::string path = dir.path() + "/notify";
  // Datagrams keep message borders, so one recv yields one whole notification.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto receive = [&](int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    // An empty string stands for a time-out or a failed read, and matches neither message below.
    if (::poll(&p, 1, timeoutMs) <= 0) return std::string();
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  };
  ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
  ::setenv("WATCHDOG_USEC", "400000", 1);
  Daemon daemon;  // no AdminListen: the watchdog runs all the same
  daemon.StartForeground("[General]\nListeningInterface=127.0.0.1\n");
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  int pings = 0;
  bool ready = false;
  // WATCHDOG_USEC is in microseconds, so the interval is 0.4 seconds. Even at one ping per full
  // interval, four take about 1.6 seconds, well inside these three.
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (Clock::now() < deadline && pings < 4) {
    const std::string message = receive(500);
    if (message == "WATCHDOG=1") ++pings;
    // Compares only the start, since a notification may carry further lines after READY=1.
    if (message.rfind("READY=1", 0) == 0) ready = true;
  }
  EXPECT_TRUE(ready);
  EXPECT_GE(pings, 4);
  EXPECT_EQ(daemon.Stop(), 0);
  ::close(fd);
}

}  // namespace
}  // namespace korvane::testing
