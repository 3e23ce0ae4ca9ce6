// korvane-soak: hundreds of clients against a real daemon on 127.0.0.1, in rounds, checking from
// the clients' side that the server loses, repeats, reorders and tears no line, never stops
// answering, and gives its memory and descriptors back once the clients have gone.
//
// One round: every stable client logs in and joins a channel; for --round-seconds they send a mix
// of relays (127, 045, 192, 245, 702, 878), public chat (226), channel messages (325), status and
// status message broadcasts (016, 156), topic changes (228) and stored messages (468), while churn
// clients log in, send, and leave abruptly (most with a reset, SO_LINGER 0) in the middle of it
// all. Then every stable client sends a fence (a status broadcast) and waits until it has heard
// every other one's fence; at that point each line a stable client sent to another after the
// recipient had logged in must have arrived exactly once, whole and in order. Stored messages are
// then settled (each delivered once or still listed, never both), deleted, and everybody leaves.
//
// Every loop is bounded in count and time; a watchdog ends the run if a phase hangs.
//
// Built with the tests or the benchmarks (target korvane-soak, never run by ctest). The short run
// of CI (.ci/run.d/soak.sh), then the long one:
//   cmake -S . -B build && cmake --build build -j8 --target korvane-soak
//   build/korvane-soak --server build/korvane-server --stable 150 --churn 60 --rate 4
//       --rounds 3 --round-seconds 20
//   build/korvane-soak --server build/korvane-server --stable 300 --churn 100 --rate 3
//       --broadcast-percent 10 --rounds 10 --round-seconds 60
// (each command on one line).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/line_client.h"
#include "support/login.h"
#include "support/process_stats.h"
#include "support/sockets.h"
#include "support/wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// ------------------------------------------------------------------ options

struct Options {
  std::string server;
  int stable = 150;
  int churn = 60;
  int rounds = 2;
  int roundSeconds = 15;
  double rate = 4;            // commands per second per stable client
  int broadcastPercent = 15;  // share of 016/156/228 among the commands
  int channels = 4;
  unsigned seed = 1;
  int maxStallMs = 10000;   // longest wait for the probe's answer before "stopped answering"
  long rssSlackKiB = 16384;  // allowed growth from the start to the end (half of it from round 1)
  bool keep = false;
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: korvane-soak --server PATH [--stable N] [--churn N] [--rounds N]\n"
               "       [--round-seconds S] [--rate R] [--broadcast-percent P] [--channels N]\n"
               "       [--seed N] [--max-stall-ms MS] [--rss-slack-kib K] [--keep]\n");
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (arg == "--server") o.server = next();
    else if (arg == "--stable") o.stable = std::stoi(next());
    else if (arg == "--churn") o.churn = std::stoi(next());
    else if (arg == "--rounds") o.rounds = std::stoi(next());
    else if (arg == "--round-seconds") o.roundSeconds = std::stoi(next());
    else if (arg == "--rate") o.rate = std::stod(next());
    else if (arg == "--broadcast-percent") o.broadcastPercent = std::stoi(next());
    else if (arg == "--channels") o.channels = std::stoi(next());
    else if (arg == "--seed") o.seed = static_cast<unsigned>(std::stoul(next()));
    else if (arg == "--max-stall-ms") o.maxStallMs = std::stoi(next());
    else if (arg == "--rss-slack-kib") o.rssSlackKiB = std::stol(next());
    else if (arg == "--keep") o.keep = true;
    else Usage();
  }
  // Bounds: this is a load tool, not a denial of service.
  if (o.server.empty() || o.stable < 2 || o.stable > 2000 || o.churn < 0 || o.churn > 2000 ||
      o.rounds < 1 || o.rounds > 1000 || o.roundSeconds < 1 || o.roundSeconds > 3600 ||
      o.rate <= 0 || o.rate > 200 || o.broadcastPercent < 0 || o.broadcastPercent > 100 ||
      o.channels < 1 || o.channels > 100) {
    Usage();
  }
  return o;
}

// ------------------------------------------------------------------ failures

std::mutex gErrorMutex;
std::vector<std::string> gErrors;
std::atomic<long> gErrorCount{0};
std::atomic<bool> gAbort{false};  // a fatal failure: every loop winds down

void Fail(const std::string& what) {
  gErrorCount.fetch_add(1);
  std::lock_guard lock(gErrorMutex);
  if (gErrors.size() < 40) gErrors.push_back(what);
}

void Fatal(const std::string& what) {
  Fail(what);
  gAbort = true;
}

// Sends all of data, reading while it waits; a send that cannot finish in 20 s fails.
bool Send(korvane::testing::LineClient& conn, std::string_view data,
          const korvane::testing::LineClient::LineFn& onLine) {
  return conn.SendReading(data, onLine, seconds(20), &gAbort);
}

// ------------------------------------------------------------------ the kit's pieces

// The daemon, the line client, the process figures and the login line are the test kit's
// (tests/support/); a connection reads while it sends, so that neither side can block the other.
using korvane::testing::Daemon;
using korvane::testing::FdCount;
using korvane::testing::RssKiB;
using Conn = korvane::testing::LineClient;
using korvane::testing::WaitUntil;

std::string LoginLine(const std::string& nick) {
  return korvane::testing::LoginLine(nick, 1, "soak-client") + "\r\n";
}

// ------------------------------------------------------------------ payloads

constexpr int kChurnIdBase = 1000000;  // sender ids of churn incarnations start here
constexpr int kStatusBase = 1000;      // a status value above this carries a sequence number

// "K<sender>.<seq>.<len>.<filler>": who sent it, its place in the sender's order, and a filler
// whose length and bytes are known, so a torn or mixed line cannot pass.
std::string Payload(int sender, long seq, std::size_t len) {
  std::string p = "K" + std::to_string(sender) + "." + std::to_string(seq) + "." +
                  std::to_string(len) + ".";
  p.append(len, static_cast<char>('a' + seq % 26));
  return p;
}

struct Parsed {
  int sender = -1;
  long seq = -1;
};

std::optional<Parsed> ParsePayload(std::string_view p) {
  if (p.size() < 2 || p[0] != 'K') return std::nullopt;
  Parsed out;
  std::size_t len = 0;
  int fields = 0;
  std::size_t i = 1;
  for (; i < p.size() && fields < 3; ++i) {
    long value = 0;
    const std::size_t begin = i;
    while (i < p.size() && p[i] >= '0' && p[i] <= '9') value = value * 10 + (p[i++] - '0');
    if (i == begin || i >= p.size() || p[i] != '.') return std::nullopt;
    if (fields == 0) out.sender = static_cast<int>(value);
    if (fields == 1) out.seq = value;
    if (fields == 2) len = static_cast<std::size_t>(value);
    ++fields;
  }
  const std::string_view filler = p.substr(i);
  if (fields != 3 || filler.size() != len) return std::nullopt;
  const char fill = static_cast<char>('a' + out.seq % 26);
  if (filler.find_first_not_of(fill) != std::string_view::npos) return std::nullopt;
  return out;
}

// ------------------------------------------------------------------ shared state

enum class Phase { kConnect, kTraffic, kFence, kSettle, kList, kLeave, kDone };

struct Shared {
  Options opt;
  int port = 0;
  std::atomic<Phase> phase{Phase::kDone};  // clients wait until main starts round 0
  std::atomic<int> round{-1};
  std::atomic<int> arrived{0};  // stable clients done with the current phase
  std::atomic<int> churnIdle{0};
  std::atomic<bool> churnStop{false};  // churn clients end their sessions before the fence
  std::vector<std::atomic<long>> fenceSeq;  // per stable sender, -1 until sent this round
  std::atomic<long> commands{0}, checkedLines{0}, churnLogins{0}, resets{0}, stored{0},
      delivered{0}, deletedStored{0};
  std::atomic<int> nextChurnId{kChurnIdBase};
  explicit Shared(const Options& o) : opt(o), fenceSeq(static_cast<std::size_t>(o.stable)) {}
};

Shared* gShared = nullptr;
volatile sig_atomic_t gDaemonPid = 0;

// Interrupted: the daemon must not outlive the tool.
void OnSignal(int) {
  if (gDaemonPid > 0) ::kill(gDaemonPid, SIGKILL);
  ::_exit(3);
}

void Arrive() { gShared->arrived.fetch_add(1); }

// ------------------------------------------------------------------ what a recipient checks

// Lines from each sender must come in rising order; for a stable sender the seen sequence
// numbers are kept for the completeness check.
struct Receiver {
  std::string nick;
  std::map<int, long> last;                // sender -> last seq seen on this connection
  std::map<int, std::set<long>> seen;      // stable sender -> seqs seen this round
  std::multiset<std::string> deliveredStored;  // "M<sender>.<mid>" texts delivered to us
  bool track = true;  // keep the seen sequence numbers (only the stable clients need them)
  // A client that logs in while others change their status message may get a message twice: in
  // its user list (already changed) and in the broadcast that follows. Stable clients log in
  // before any traffic, so only the churn clients skip 872 lines.
  bool loginDuringTraffic = false;

  void Reset() {
    last.clear();
    seen.clear();
    deliveredStored.clear();
  }

  void Take(int sender, long seq, std::string_view line) {
    auto [it, fresh] = last.emplace(sender, seq);
    if (!fresh) {
      if (seq <= it->second) {
        Fail(nick + ": from sender " + std::to_string(sender) + " seq " + std::to_string(seq) +
             (seq == it->second ? " twice" : " after " + std::to_string(it->second)) + ": " +
             std::string(line.substr(0, 80)));
      }
      it->second = std::max(it->second, seq);
    }
    if (track && sender < kChurnIdBase) seen[sender].insert(seq);
    gShared->checkedLines.fetch_add(1);
  }

  void Malformed(std::string_view line) {
    Fail(nick + ": malformed line: " + std::string(line.substr(0, 120)));
  }

  // The sender's index when nick is a stable client's ("s<i>").
  static int StableIndex(std::string_view nick) {
    if (nick.size() < 2 || nick[0] != 's') return -1;
    int value = 0;
    for (char c : nick.substr(1)) {
      if (c < '0' || c > '9') return -1;
      value = value * 10 + (c - '0');
    }
    return value < gShared->opt.stable ? value : -1;
  }

  // The payload must be whole and the text around it exactly as the server builds it.
  void Checked(std::string_view line, std::string_view payload, std::string_view suffix) {
    if (!payload.ends_with(suffix)) return Malformed(line);
    payload.remove_suffix(suffix.size());
    if (auto p = ParsePayload(payload)) return Take(p->sender, p->seq, line);
    Malformed(line);
  }

  // Checks one line that reached this client; lines of no interest here are ignored.
  void OnLine(std::string_view line) {
    if (line.size() < 3) return Malformed(line);
    const std::string_view code = line.substr(0, 3);
    const std::string_view rest = line.size() > 4 ? line.substr(4) : std::string_view();
    auto afterNick = [&](char sep) -> std::optional<std::string_view> {
      const auto at = rest.find(sep);
      if (at == std::string_view::npos) return std::nullopt;
      return rest.substr(at + 1);
    };
    if (code == "028") {
      auto text = afterNick(' ');
      if (!text) return Malformed(line);
      if (text->starts_with("M")) {
        deliveredStored.insert(std::string(*text));
        gShared->delivered.fetch_add(1);
        return;
      }
      if (text->starts_with("K")) return Checked(line, *text, "");
      return;  // markers of our own
    }
    if (code == "872" && loginDuringTraffic) return;
    if (code == "191" || code == "126" || code == "872") {
      auto text = afterNick(' ');
      return text ? Checked(line, *text, "") : Malformed(line);
    }
    if (code == "045") {
      auto text = afterNick('|');
      return text ? Checked(line, *text, "") : Malformed(line);
    }
    if (code == "712") {
      auto text = afterNick('|');
      return text ? Checked(line, *text, "|") : Malformed(line);
    }
    if (code == "285") {
      auto text = afterNick(' ');
      return text ? Checked(line, *text, " <a b> <c>") : Malformed(line);
    }
    if (code == "874") {
      if (!rest.starts_with("x ")) return Malformed(line);
      return Checked(line, rest.substr(2), "");
    }
    if (code == "128") {
      if (rest.starts_with("System ")) {
        if (rest.find("Incompatible") != std::string_view::npos) Malformed(line);
        return;  // the topic at login
      }
      auto text = afterNick(' ');
      return text ? Checked(line, *text, "") : Malformed(line);
    }
    if (code == "425") {
      // "425 chan|nick|payload|"
      const auto first = rest.find('|');
      const auto second = first == std::string_view::npos ? first : rest.find('|', first + 1);
      if (second == std::string_view::npos) return Malformed(line);
      return Checked(line, rest.substr(second + 1), "|");
    }
    if (code == "016") {
      const auto space = rest.find(' ');
      if (space == std::string_view::npos) return Malformed(line);
      const int sender = StableIndex(rest.substr(0, space));
      long value = 0;
      for (char c : rest.substr(space + 1)) {
        if (c < '0' || c > '9') return Malformed(line);
        value = value * 10 + (c - '0');
      }
      if (sender >= 0 && value >= kStatusBase) Take(sender, value - kStatusBase, line);
      return;
    }
    if (code == "510") return Fail(nick + ": nick refused");
    // 113 announcements and lists, 212, 652/653 notices, 452, 487, 000: nothing to check here.
  }
};

// ------------------------------------------------------------------ stable clients

struct SentLine {
  long seq;
  enum Kind { kDirected, kBroadcast, kChannel } kind;
  int target;  // stable index (kDirected; -1 for a churn nick), room (kChannel)
  Clock::time_point at;
};

struct StoredRecord {
  std::string text;  // "M<sender>.<mid>"
  int recipient;     // stable index, or -1 for a churn nick
};

struct Stable {
  int index = 0;
  std::string nick;
  int room = 0;
  Receiver rx;
  // This round's record, read by the main thread once the client has arrived at the next phase.
  std::vector<SentLine> sent;
  std::vector<StoredRecord> storedSent;
  std::multiset<std::string> listed;  // our stored texts still waiting at the settle
  Clock::time_point loginReady{}, roomReady{};
  long seq = 0;
  int mid = 0;
};

std::vector<std::unique_ptr<Stable>> gStable;

bool WaitPhase(Phase want, int round) {
  while (!gAbort && (gShared->phase.load() != want || gShared->round.load() != round)) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  return !gAbort;
}

using Intercept = std::function<bool(std::string_view)>;

// Reads until done() holds, the stream ends or the timeout passes. Each line goes to intercept
// first, and to the receiver unless intercept took it.
bool Await(Conn& conn, Receiver& rx, const Intercept& intercept, const std::function<bool()>& done,
           milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto onLine = [&](std::string_view line) {
    if (!intercept(line)) rx.OnLine(line);
  };
  while (!done()) {
    if (gAbort || Clock::now() >= deadline) return false;
    if (!conn.Poll(milliseconds(50), onLine)) return done();
  }
  return true;
}

bool SendVia(Conn& conn, Receiver& rx, const std::string& data, const Intercept& intercept) {
  return Send(conn, data, [&](std::string_view line) {
    if (!intercept(line)) rx.OnLine(line);
  });
}

const Intercept kNone = [](std::string_view) { return false; };

// One command of the traffic mix; records what a recipient must see.
std::string NextCommand(Stable& me, std::mt19937& random, SentLine& record) {
  const Options& o = gShared->opt;
  const long seq = me.seq + 1;
  record = {seq, SentLine::kDirected, -1, {}};
  const bool toChurn = o.churn > 0 && random() % 10 == 0;
  const int target = static_cast<int>(random() % static_cast<unsigned>(o.stable));
  const std::string targetNick =
      toChurn ? "c" + std::to_string(random() % static_cast<unsigned>(o.churn))
              : "s" + std::to_string(target);
  const std::size_t len = random() % 20 == 0 ? 2000 + random() % 6000 : random() % 120;
  const std::string payload = Payload(me.index, seq, len);

  if (random() % 100 < static_cast<unsigned>(o.broadcastPercent)) {
    record.kind = SentLine::kBroadcast;
    me.seq = seq;
    const std::string small = Payload(me.index, seq, len % 60);
    switch (random() % 3) {
      case 0: return "016 " + std::to_string(kStatusBase + seq);
      case 1: return "156 " + small;
      default: return "228 " + small;
    }
  }
  const unsigned kind = random() % 100;
  if (kind < 6) {  // a stored message: delivered by the worker, not part of the ordered stream
    record.seq = -1;
    const std::string text = "M" + std::to_string(me.index) + "." + std::to_string(++me.mid);
    me.storedSent.push_back({text, toChurn ? -1 : target});
    gShared->stored.fetch_add(1);
    return "468 " + me.nick + " " + targetNick + " 30-12-1899 x 31-12-2099 23:59:59 " + text;
  }
  me.seq = seq;
  if (kind < 16) {
    record.kind = SentLine::kChannel;
    record.target = static_cast<int>(random() % static_cast<unsigned>(o.channels));
    return "325 room" + std::to_string(record.target) + "|" + payload;
  }
  record.target = toChurn ? -1 : target;
  if (kind < 50) return "127 " + targetNick + " " + payload;
  if (kind < 58) return "045 " + targetNick + "|" + payload;
  if (kind < 66) return "192 " + targetNick + " " + payload;
  if (kind < 72) return "245 " + targetNick + " " + payload + " <a b> <c>";
  if (kind < 78) return "702 " + targetNick + "|" + payload;
  if (kind < 84) return "878 " + targetNick + " x " + payload;
  return "226 " + targetNick + " " + payload;
}

void StableMain(Stable& me) {
  Shared& sh = *gShared;
  std::mt19937 random(sh.opt.seed * 7919u + static_cast<unsigned>(me.index));
  Conn conn;
  auto onLine = [&](std::string_view line) { me.rx.OnLine(line); };
  auto fail = [&](const std::string& what) { Fatal(me.nick + ": " + what); };
  const std::string room = "room" + std::to_string(me.room);

  for (int round = 0; round < sh.opt.rounds && !gAbort; ++round) {
    if (!WaitPhase(Phase::kConnect, round)) return;
    me.rx.Reset();
    me.sent.clear();
    me.storedSent.clear();
    me.listed.clear();

    // Log in, then join the room; each ready time is taken once the server has confirmed it.
    if (!conn.Connect(sh.port)) return fail("cannot connect");
    bool loggedIn = false;
    const Intercept login = [&](std::string_view line) { return line == "212" && (loggedIn = true); };
    if (!SendVia(conn, me.rx, LoginLine(me.nick), login) ||
        !Await(conn, me.rx, login, [&] { return loggedIn; }, seconds(60))) {
      return fail("no 212");
    }
    me.loginReady = Clock::now();
    bool inRoom = false;
    const std::string joined = "652 " + room + "|" + me.nick + "|";
    const Intercept join = [&](std::string_view line) { return line == joined && (inRoom = true); };
    if (!SendVia(conn, me.rx, "250 " + room + "|soak room|0|0|0\r\n650 " + room + "\r\n", join) ||
        !Await(conn, me.rx, join, [&] { return inRoom; }, seconds(60))) {
      return fail("never saw its own join");
    }
    me.roomReady = Clock::now();
    Arrive();

    if (!WaitPhase(Phase::kTraffic, round)) return;
    std::exponential_distribution<double> gap(sh.opt.rate);
    auto nextSend = Clock::now();
    while (sh.phase.load() == Phase::kTraffic && !gAbort) {
      const auto now = Clock::now();
      if (now < nextSend) {
        const auto wait = std::chrono::duration_cast<milliseconds>(nextSend - now);
        if (!conn.Poll(std::min(wait + milliseconds(1), milliseconds(50)), onLine)) {
          return fail("the server ended the connection during traffic");
        }
        continue;
      }
      nextSend = now + std::chrono::microseconds(static_cast<long>(gap(random) * 1e6));
      SentLine record{};
      const std::string line = NextCommand(me, random, record);
      record.at = Clock::now();
      if (record.seq >= 0) me.sent.push_back(record);
      if (!Send(conn, line + "\r\n", onLine)) return fail("send failed during traffic");
      sh.commands.fetch_add(1);
    }

    // The fence: a broadcast of our own. Once every stable sender's fence has arrived, each of
    // its earlier lines to us must have arrived too.
    if (!WaitPhase(Phase::kFence, round)) return;
    const long fence = ++me.seq;
    me.sent.push_back({fence, SentLine::kBroadcast, -1, Clock::now()});
    if (!Send(conn, "016 " + std::to_string(kStatusBase + fence) + "\r\n", onLine)) {
      return fail("fence not sent");
    }
    sh.fenceSeq[static_cast<std::size_t>(me.index)].store(fence);
    auto behind = [&](int j) {
      const long f = sh.fenceSeq[static_cast<std::size_t>(j)].load();
      const auto it = me.rx.last.find(j);
      return f < 0 || it == me.rx.last.end() || it->second < f;
    };
    auto allFences = [&] {
      for (int j = 0; j < sh.opt.stable; ++j) {
        if (behind(j)) return false;
      }
      return true;
    };
    if (!Await(conn, me.rx, kNone, allFences, seconds(120))) {
      std::string missing;
      for (int j = 0; j < sh.opt.stable && missing.size() < 200; ++j) {
        if (behind(j)) missing += " s" + std::to_string(j);
      }
      return fail("fences never arrived from" + missing);
    }
    Arrive();

    // Status 3 stops deliveries to us; our own echo of it comes after any delivery written
    // before it, since both are written under the users-table lock.
    if (!WaitPhase(Phase::kSettle, round)) return;
    bool away = false;
    const std::string awayLine = "016 " + me.nick + " 3";
    const Intercept settle = [&](std::string_view line) { return line == awayLine && (away = true); };
    if (!SendVia(conn, me.rx, "016 3\r\n", settle) ||
        !Await(conn, me.rx, settle, [&] { return away; }, seconds(60))) {
      return fail("never saw its own status 3");
    }
    Arrive();

    // What we stored and is still waiting: list it, delete it, and the list is then empty.
    if (!WaitPhase(Phase::kList, round)) return;
    for (int pass = 0; pass < 2; ++pass) {
      const std::string marker = "listend" + std::to_string(pass);
      const std::string markerLine = "028 " + me.nick + " " + marker;
      bool done = false;
      std::vector<std::pair<long, std::string>> entries;
      const Intercept list = [&](std::string_view line) {
        if (line == markerLine) return done = true;
        if (!line.starts_with("487 ")) return false;
        // "487 id sender recipient dd-MM-yyyy HH:mm:ss dd-MM-yyyy HH:mm:ss text"
        std::istringstream in{std::string(line.substr(4))};
        long id = 0;
        std::string sender, recipient, d1, t1, d2, t2, text;
        in >> id >> sender >> recipient >> d1 >> t1 >> d2 >> t2 >> text;
        if (sender != me.nick || d1 != "30-12-1899" || t2 != "23:59:59") me.rx.Malformed(line);
        entries.emplace_back(id, text);
        return true;
      };
      if (!SendVia(conn, me.rx, "467\r\n127 " + me.nick + " " + marker + "\r\n", list) ||
          !Await(conn, me.rx, list, [&] { return done; }, seconds(60))) {
        return fail("the stored list never ended");
      }
      if (pass == 1) {
        if (!entries.empty()) {
          Fail(me.nick + ": " + std::to_string(entries.size()) + " stored messages left after 469");
        }
        break;
      }
      std::string deletes;
      for (const auto& [id, text] : entries) {
        me.listed.insert(text);
        deletes += "469 " + std::to_string(id) + "\r\n";
      }
      sh.deletedStored.fetch_add(static_cast<long>(entries.size()));
      if (!deletes.empty() && !Send(conn, deletes, onLine)) return fail("469 not sent");
    }
    Arrive();

    // Leave the room and the server, reading to the end of the stream.
    if (!WaitPhase(Phase::kLeave, round)) return;
    if (!Send(conn, "651 " + room + "\r\n", onLine)) return fail("651 not sent");
    conn.ShutdownWrite();
    const auto deadline = Clock::now() + seconds(30);
    while (!conn.eof() && !gAbort && Clock::now() < deadline) conn.Poll(milliseconds(50), onLine);
    if (!conn.eof()) return fail("the server never ended the stream after our end");
    conn.Close();
    Arrive();
  }
}

// ------------------------------------------------------------------ churn clients

// Logs in under its slot's nick, talks for a moment, and goes, most often with a reset in the
// middle of whatever is on its way to it; sometimes it stops reading first.
void ChurnMain(int slot) {
  Shared& sh = *gShared;
  std::mt19937 random(sh.opt.seed * 104729u + static_cast<unsigned>(slot));
  const std::string nick = "c" + std::to_string(slot);
  std::exponential_distribution<double> gap(sh.opt.rate);
  for (int round = 0; round < sh.opt.rounds && !gAbort; ++round) {
    if (!WaitPhase(Phase::kTraffic, round)) return;
    while (!sh.churnStop.load() && !gAbort) {
      Receiver rx;
      rx.nick = nick;
      rx.track = false;
      rx.loginDuringTraffic = true;
      const int id = sh.nextChurnId.fetch_add(1);
      Conn conn;
      if (!conn.Connect(sh.port)) {
        std::this_thread::sleep_for(milliseconds(20));
        continue;
      }
      bool loggedIn = false, refused = false;
      const Intercept login = [&](std::string_view line) {
        if (line == "510") return refused = true;  // our last session is still being dropped
        return line == "212" && (loggedIn = true);
      };
      SendVia(conn, rx, LoginLine(nick), login);
      Await(conn, rx, login, [&] { return loggedIn || refused; }, seconds(10));
      if (!loggedIn) {
        conn.Close();
        std::this_thread::sleep_for(milliseconds(20));
        continue;
      }
      sh.churnLogins.fetch_add(1);
      const auto end = Clock::now() + milliseconds(50 + random() % 2000);
      long seq = 0;
      while (Clock::now() < end && !sh.churnStop.load() && !gAbort) {
        const std::string target = "s" + std::to_string(random() % static_cast<unsigned>(sh.opt.stable));
        const std::string payload = Payload(id, ++seq, random() % 200);
        std::string line;
        switch (random() % 6) {
          case 0: line = "127 " + target + " " + payload; break;
          case 1: line = "226 " + target + " " + payload; break;
          case 2: line = "016 2"; break;
          case 3: line = "156 " + payload; break;
          case 4: line = "325 room" + std::to_string(random() % static_cast<unsigned>(sh.opt.channels)) + "|" + payload; break;
          default: line = "468 " + nick + " " + target + " 30-12-1899 x 31-12-2099 23:59:59 Mc"; break;
        }
        if (!SendVia(conn, rx, line + "\r\n", kNone)) break;
        const auto pause = Clock::now() + std::chrono::microseconds(static_cast<long>(gap(random) * 1e6));
        while (Clock::now() < pause && conn.Poll(milliseconds(20), [&](std::string_view l) { rx.OnLine(l); })) {
        }
      }
      switch (random() % 4) {
        case 0:  // stops reading for a while, then resets
          std::this_thread::sleep_for(milliseconds(random() % 1500));
          [[fallthrough]];
        case 1:
        case 2:
          conn.Reset();
          sh.resets.fetch_add(1);
          break;
        default:
          conn.Close();
          break;
      }
    }
    sh.churnIdle.fetch_add(1);
  }
}

// ------------------------------------------------------------------ probe and monitor

struct ProbeStats {
  std::atomic<long> worstMs{0};
  std::atomic<long> pings{0};
};

// A well-behaved user for the whole run: relays a line to itself every 100 ms and measures how
// long it takes to come back, reading everything else it is sent.
void ProbeMain(ProbeStats& stats, std::atomic<bool>& stop) {
  Shared& sh = *gShared;
  Receiver rx;
  rx.nick = "probe";
  rx.track = false;
  Conn conn;
  if (!conn.Connect(sh.port)) return Fatal("probe: cannot connect");
  bool loggedIn = false;
  const Intercept login = [&](std::string_view line) { return line == "212" && (loggedIn = true); };
  if (!SendVia(conn, rx, LoginLine("probe"), login) ||
      !Await(conn, rx, login, [&] { return loggedIn; }, seconds(30))) {
    return Fatal("probe: no 212");
  }
  for (long n = 0; !stop && !gAbort; ++n) {
    const std::string tag = "P" + std::to_string(n);
    const std::string back = "028 probe " + tag;
    bool arrived = false;
    const Intercept ping = [&](std::string_view line) { return line == back && (arrived = true); };
    const auto start = Clock::now();
    if (!SendVia(conn, rx, "127 probe " + tag + "\r\n", ping) ||
        !Await(conn, rx, ping, [&] { return arrived; }, milliseconds(sh.opt.maxStallMs))) {
      // Await also gives up when the run ends; only a ping still unanswered then is a stall.
      if (stop || gAbort) break;
      return Fatal("probe: no answer within " + std::to_string(sh.opt.maxStallMs) +
                   " ms: the server stopped answering");
    }
    const long ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    stats.pings.fetch_add(1);
    long worst = stats.worstMs.load();
    while (ms > worst && !stats.worstMs.compare_exchange_weak(worst, ms)) {
    }
    Await(conn, rx, kNone, [] { return false; }, milliseconds(100));
  }
  conn.Close();
}

struct Memory {
  std::atomic<long> peakKiB{0};
};

void MonitorMain(pid_t pid, Memory& memory, std::atomic<bool>& stop) {
  while (!stop) {
    const long rss = RssKiB(pid);
    long peak = memory.peakKiB.load();
    while (rss > peak && !memory.peakKiB.compare_exchange_weak(peak, rss)) {
    }
    std::this_thread::sleep_for(milliseconds(200));
  }
}

// ------------------------------------------------------------------ checks

// Every line a stable sender sent to a stable recipient that had logged in (or joined the room,
// for channel lines) before the send must have arrived.
long CheckCompleteness() {
  long lost = 0;
  const int n = gShared->opt.stable;
  for (const auto& sender : gStable) {
    for (const SentLine& line : sender->sent) {
      auto expect = [&](const Stable& to) {
        const auto& seen = to.rx.seen;
        const auto it = seen.find(sender->index);
        if (it != seen.end() && it->second.count(line.seq)) return;
        if (++lost <= 10) {
          Fail("lost: " + sender->nick + " seq " + std::to_string(line.seq) + " to " + to.nick);
        }
      };
      switch (line.kind) {
        case SentLine::kDirected:
          if (line.target >= 0) {
            const Stable& to = *gStable[static_cast<std::size_t>(line.target)];
            if (to.loginReady < line.at) expect(to);
          }
          break;
        case SentLine::kBroadcast:
          for (int j = 0; j < n; ++j) {
            const Stable& to = *gStable[static_cast<std::size_t>(j)];
            if (to.loginReady < line.at) expect(to);
          }
          break;
        case SentLine::kChannel:
          for (int j = 0; j < n; ++j) {
            const Stable& to = *gStable[static_cast<std::size_t>(j)];
            if (j != sender->index && to.room == line.target && to.roomReady < line.at) expect(to);
          }
          break;
      }
    }
  }
  if (lost > 10) Fail("lost: " + std::to_string(lost - 10) + " more");
  return lost;
}

// A stored message between two stable clients was delivered once, or is still listed, never both;
// nothing was delivered to a client it was not for, or twice.
long CheckStored() {
  long bad = 0;
  std::map<std::string, int> deliveredTo;  // text -> recipient index
  std::map<std::string, int> times;
  for (const auto& to : gStable) {
    for (const std::string& text : to->rx.deliveredStored) {
      deliveredTo[text] = to->index;
      ++times[text];
    }
  }
  for (const auto& sender : gStable) {
    for (const StoredRecord& m : sender->storedSent) {
      const int delivered = times.count(m.text) ? times[m.text] : 0;
      const int listed = static_cast<int>(sender->listed.count(m.text));
      if (m.recipient < 0) {
        if (delivered > 0 || listed > 1) ++bad, Fail("stored " + m.text + " for a churn nick misrouted");
        continue;
      }
      if (delivered + listed != 1) {
        ++bad;
        Fail("stored " + m.text + ": delivered " + std::to_string(delivered) + ", listed " +
             std::to_string(listed));
      } else if (delivered == 1 && deliveredTo[m.text] != m.recipient) {
        ++bad;
        Fail("stored " + m.text + " delivered to the wrong user");
      }
    }
  }
  return bad;
}

bool WaitArrived(int count, const char* what, seconds timeout) {
  if (WaitUntil([&] { return gAbort || gShared->arrived.load() >= count; }, timeout,
                milliseconds(5))) {
    return !gAbort;
  }
  Fatal(std::string("timed out waiting for the clients: ") + what + " (" +
        std::to_string(gShared->arrived.load()) + " of " + std::to_string(count) + ")");
  return false;
}

void SetPhase(Phase phase, int round) {
  gShared->arrived = 0;
  gShared->round = round;
  gShared->phase = phase;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = ParseOptions(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  const rlim_t files = korvane::testing::RaiseFileLimitToMax();  // inherited by the daemon too
  if (files < static_cast<rlim_t>(2 * (opt.stable + opt.churn) + 100)) {
    std::fprintf(stderr, "descriptor limit %lu is too low for %d clients\n",
                 static_cast<unsigned long>(files), opt.stable + opt.churn);
    return 2;
  }

  Shared shared(opt);
  gShared = &shared;
  for (auto& f : shared.fenceSeq) f = -1;
  Daemon daemon(opt.server);
  if (opt.keep) daemon.KeepDirectory();
  if (daemon.Start("[General]\nSaveUsersListToFile=1\nSaveTopicToFile=1\n") != 0 ||
      daemon.pid() <= 0) {
    std::fprintf(stderr, "cannot start %s\n", opt.server.c_str());
    return 2;
  }
  shared.port = daemon.port();
  const pid_t pid = daemon.pid();
  gDaemonPid = pid;
  ::signal(SIGINT, OnSignal);
  ::signal(SIGTERM, OnSignal);
  ::signal(SIGHUP, OnSignal);
  const auto started = Clock::now();
  std::this_thread::sleep_for(milliseconds(200));
  const long rssStart = RssKiB(pid);
  const long fdsStart = FdCount(pid);

  Memory memory;
  ProbeStats probe;
  std::atomic<bool> stopHelpers{false};
  std::thread monitor(MonitorMain, pid, std::ref(memory), std::ref(stopHelpers));
  std::thread prober(ProbeMain, std::ref(probe), std::ref(stopHelpers));

  for (int i = 0; i < opt.stable; ++i) {
    auto s = std::make_unique<Stable>();
    s->index = i;
    s->nick = "s" + std::to_string(i);
    s->rx.nick = s->nick;
    s->room = i % opt.channels;
    gStable.push_back(std::move(s));
  }
  std::vector<std::thread> clients;
  for (auto& s : gStable) clients.emplace_back(StableMain, std::ref(*s));
  for (int k = 0; k < opt.churn; ++k) clients.emplace_back(ChurnMain, k);

  long lost = 0, storedBad = 0, rssAfterFirst = -1, rssEnd = -1, fdsEnd = -1;
  const auto phaseTimeout = seconds(opt.roundSeconds + 300);
  for (int round = 0; round < opt.rounds && !gAbort; ++round) {
    for (auto& f : shared.fenceSeq) f = -1;
    SetPhase(Phase::kConnect, round);
    if (!WaitArrived(opt.stable, "login and join", phaseTimeout)) break;
    shared.churnIdle = 0;
    shared.churnStop = false;
    SetPhase(Phase::kTraffic, round);
    const auto trafficEnd = Clock::now() + seconds(opt.roundSeconds);
    while (Clock::now() < trafficEnd && !gAbort) std::this_thread::sleep_for(milliseconds(20));
    // The churn clients finish their sessions before the fence.
    shared.churnStop = true;
    WaitUntil([&] { return shared.churnIdle.load() >= opt.churn || gAbort; }, seconds(60),
              milliseconds(5));
    SetPhase(Phase::kFence, round);
    if (!WaitArrived(opt.stable, "fences", phaseTimeout)) break;
    lost += CheckCompleteness();
    SetPhase(Phase::kSettle, round);
    if (!WaitArrived(opt.stable, "status 3", phaseTimeout)) break;
    SetPhase(Phase::kList, round);
    if (!WaitArrived(opt.stable, "stored lists", phaseTimeout)) break;
    storedBad += CheckStored();
    SetPhase(Phase::kLeave, round);
    if (!WaitArrived(opt.stable, "leaving", phaseTimeout)) break;

    // Everybody but the probe has gone: the daemon's descriptors come back.
    WaitUntil([&] { return FdCount(pid) <= fdsStart + 1; }, seconds(30), milliseconds(50));
    fdsEnd = FdCount(pid);
    if (fdsEnd > fdsStart + 1) {
      Fail("descriptors: " + std::to_string(fdsEnd) + " after round " + std::to_string(round) +
           ", " + std::to_string(fdsStart) + " before (+1 for the probe)");
    }
    std::this_thread::sleep_for(milliseconds(500));
    rssEnd = RssKiB(pid);
    if (round == 0) rssAfterFirst = rssEnd;
    std::printf("round %d: %ld commands, %ld lines checked, %ld churn logins, rss %ld KiB, "
                "probe worst %ld ms\n",
                round, shared.commands.load(), shared.checkedLines.load(),
                shared.churnLogins.load(), rssEnd, probe.worstMs.load());
    std::fflush(stdout);
  }
  shared.phase = Phase::kDone;
  const bool aborted = gAbort.load();
  gAbort = true;  // ends every client loop
  stopHelpers = true;
  for (auto& t : clients) t.join();
  prober.join();
  monitor.join();
  int exitStatus = daemon.Stop(seconds(30));
  if (exitStatus < 0) daemon.Kill();
  gDaemonPid = 0;
  const long seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();

  // Once every client has gone, the memory is back near where it started, and it does not creep
  // up from round to round.
  if (!aborted && rssEnd > rssStart + opt.rssSlackKiB) {
    Fail("memory: " + std::to_string(rssEnd) + " KiB at the end, " + std::to_string(rssStart) +
         " KiB at the start");
  }
  if (!aborted && opt.rounds > 1 && rssEnd > rssAfterFirst + opt.rssSlackKiB / 2) {
    Fail("memory: " + std::to_string(rssEnd) + " KiB at the end, " + std::to_string(rssAfterFirst) +
         " KiB after the first round");
  }
  if (exitStatus != 0) Fail("the daemon's exit status on SIGTERM was " + std::to_string(exitStatus));

  std::printf(
      "soak: clients=%d (stable %d, churn %d, probe 1) rounds=%d round_seconds=%d seconds=%ld\n"
      "soak: commands=%ld lines_checked=%ld lost=%ld stored=%ld delivered=%ld still_listed=%ld "
      "stored_faults=%ld\n"
      "soak: churn_logins=%ld resets=%ld probe_pings=%ld probe_worst_ms=%ld\n"
      "soak: rss_start_kib=%ld rss_peak_kib=%ld rss_after_round1_kib=%ld rss_end_kib=%ld "
      "fds_start=%ld fds_end=%ld exit_status=%d errors=%ld\n",
      opt.stable + opt.churn + 1, opt.stable, opt.churn, opt.rounds, opt.roundSeconds, seconds,
      shared.commands.load(), shared.checkedLines.load(), lost, shared.stored.load(),
      shared.delivered.load(), shared.deletedStored.load(), storedBad, shared.churnLogins.load(),
      shared.resets.load(), probe.pings.load(), probe.worstMs.load(), rssStart,
      memory.peakKiB.load(), rssAfterFirst, rssEnd, fdsStart, fdsEnd, exitStatus,
      gErrorCount.load());
  {
    std::lock_guard lock(gErrorMutex);
    for (const auto& e : gErrors) std::printf("soak: FAIL %s\n", e.c_str());
  }
  if (opt.keep) std::printf("soak: daemon directory kept: %s\n", daemon.dir().path().c_str());
  return gErrorCount.load() == 0 ? 0 : 1;
}
