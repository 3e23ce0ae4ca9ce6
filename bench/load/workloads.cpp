#include "load/workloads.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "load/net.h"
#include "load/target.h"
#include "support/login.h"
#include "support/sockets.h"
#include "support/wait_until.h"

namespace bench {

namespace {

constexpr int64_t kSecond = 1'000'000'000;

std::vector<Target::Kind> Kinds(const Options& opt) {
  std::vector<Target::Kind> kinds;
  if (opt.runServer) kinds.push_back(Target::Kind::kServer);
  if (opt.runFloor) kinds.push_back(Target::Kind::kFloor);
  return kinds;
}

void SleepFor(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// Waits until done() or the time-out; false on the time-out. Polled finely, so that the wait adds
// nothing measurable to a window.
bool WaitUntil(const std::function<bool()>& done, double timeoutSeconds) {
  return korvane::testing::WaitUntil(done, std::chrono::duration<double>(timeoutSeconds),
                                     std::chrono::microseconds(50));
}

using korvane::testing::LoginLine;

// Reads a run of decimal digits.
uint64_t Digits(const char* text, std::size_t count) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// A body carrying a sequence number and a time: "<seq:10> <ns:19> " padded with 'x'.
constexpr std::size_t kStampBytes = 31;
std::size_t WriteStamp(char* out, uint64_t seq, int64_t ns, std::size_t bodyBytes) {
  std::snprintf(out, kStampBytes + 1, "%010llu %019lld ", static_cast<unsigned long long>(seq),
                static_cast<long long>(ns));
  const std::size_t size = std::max(bodyBytes, kStampBytes);
  for (std::size_t i = kStampBytes; i < size; ++i) out[i] = 'x';
  return size;
}
void ReadStamp(const char* text, uint64_t& seq, int64_t& ns) {
  seq = Digits(text, 10);
  ns = static_cast<int64_t>(Digits(text + 11, 19));
}

// One server or floor with the client loops that drive it.
class Session {
 public:
  Session(const Options& opt, Target::Kind kind, const std::vector<std::string>& floorArgs = {},
          const std::string& config = "")
      : opt_(opt),
        target_(kind, kind == Target::Kind::kServer ? opt.serverBinary : opt.floorBinary,
                kind == Target::Kind::kServer ? opt.serverCpus : opt.floorCpus) {
    for (int i = 0; i < std::max(1, opt.loadThreads); ++i) {
      const int cpu = opt.loadCpus.empty()
                          ? -1
                          : opt.loadCpus[static_cast<std::size_t>(i) % opt.loadCpus.size()];
      loops_.push_back(std::make_unique<Loop>(cpu));
      loops_.back()->Start();
    }
    if (!target_.Start(config, floorArgs))
      error_ = std::string("the ") + target_.name() + " did not start";
  }
  ~Session() { Finish(); }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  Target& target() { return target_; }
  Loop& loop(std::size_t i) { return *loops_[i % loops_.size()]; }
  std::size_t loopCount() const { return loops_.size(); }

  // Connects and logs in every nick (connection i on loop loopOf(i)), each with a marker line to
  // itself after the 112, so the whole login reply has been read when the marker comes back.
  // Keeps opt.loginWindow logins in progress. Empty on failure (see error()).
  // `order`, when given, is the order in which the connections are opened.
  std::vector<Conn*> Login(const std::vector<std::string>& nicks,
                           const std::function<std::size_t(std::size_t)>& loopOf,
                           double timeoutSeconds, const std::vector<std::size_t>& order = {}) {
    struct State {
      std::atomic<int> done{0};
      std::atomic<int> failed{0};
      std::atomic<int> slow{0};  // logins that took a second or more: a SYN or ACK retried
    };
    auto state = std::make_shared<State>();
    // The time-out runs from the last login that completed, so a big storm may take long but a
    // server that answers nothing is given up on soon.
    const int64_t stallNs = static_cast<int64_t>(timeoutSeconds * kSecond);
    int64_t deadline = NowNs() + stallNs;
    int lastDone = 0;
    const auto stalled = [&] {
      const int done = state->done.load();
      if (done != lastDone) {
        lastDone = done;
        deadline = NowNs() + stallNs;
      }
      return NowNs() >= deadline;
    };
    const auto inProgress = [&](std::size_t opened) {
      return static_cast<int>(opened) - state->done.load() - state->failed.load();
    };
    // Several connectors open the connections side by side, as a crowd of clients would: a
    // connect whose SYN the full listen backlog dropped waits for its retry without holding up
    // the others.
    std::atomic<bool> timedOut{false};
    std::atomic<bool> broken{false};
    std::mutex errorMutex;
    std::vector<Conn*> conns(nicks.size(), nullptr);
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> issuedCount{0};
    const auto fail = [&](const char* what) {
      std::lock_guard lock(errorMutex);
      if (error_.empty()) error_ = what;
      broken = true;
    };
    // The connectors stay on the load generator's cores: a thread of the load that ran on the
    // target's cores would take them from its acceptor and loops. They wait in steps long enough
    // not to cost a core in wake-ups; a login takes far longer than a step.
    const auto connector = [&](int cpu) {
      PinThread(cpu);
      for (;;) {
        while (inProgress(next.load()) >= opt_.loginWindow && state->failed == 0 && !timedOut &&
               !broken) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (state->failed > 0 || timedOut || broken) return;
        const std::size_t k = next.fetch_add(1);
        if (k >= nicks.size()) return;
        const std::size_t i = order.empty() ? k : order[k];
        const int64_t started = NowNs();
        int fd = -1;
        for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
          fd = korvane::testing::ConnectTo(target_.port(), /*nonBlocking=*/true);
        }
        if (fd < 0) return fail("cannot connect");
        const std::string& nick = nicks[i];
        if (!SendAllBlocking(fd, LoginLine(nick) + "\r\n127 " + nick + " ~login~\r\n")) {
          ::close(fd);
          return fail("cannot send the login");
        }
        auto* conn = new Conn(fd, nick);
        conn->tag = static_cast<uint32_t>(i);
        const std::string expect = "028 " + nick + " ~login~";
        conn->SetHandler([state, expect, started](Conn& c, std::string_view line) {
          if (line == expect) {
            if (NowNs() - started >= kSecond) state->slow.fetch_add(1);
            state->done.fetch_add(1);
            c.SetHandler(nullptr);
          }
        });
        conn->onClose = [state](Conn&) { state->failed.fetch_add(1); };
        Loop& home = loop(loopOf(i));
        conns[i] = conn;
        issuedCount.fetch_add(1);
        home.Post([&home, conn] { home.Add(std::unique_ptr<Conn>(conn)); });
      }
    };
    std::vector<std::thread> connectors;
    for (int c = 0; c < std::max(1, opt_.connectors); ++c) {
      const int cpu = opt_.loadCpus.empty()
                          ? -1
                          : opt_.loadCpus[static_cast<std::size_t>(c) % opt_.loadCpus.size()];
      connectors.emplace_back(connector, cpu);
    }
    while (next.load() < nicks.size() && state->failed == 0 && !broken && !timedOut) {
      if (stalled()) timedOut = true;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    for (auto& t : connectors) t.join();
    if (broken) return {};
    const std::size_t issued = issuedCount.load();
    bool done = false;
    while (!timedOut && state->failed == 0) {
      if (state->done.load() >= static_cast<int>(issued)) {
        done = true;
        break;
      }
      timedOut = stalled();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    CallEach([](Loop& l) {
      for (auto& c : l.conns()) c->onClose = nullptr;
    });
    if (state->failed > 0) {
      error_ = "the login was refused or the connection closed";
    } else if (!done || issued < nicks.size()) {
      error_ = "no complete login reply in time (login or 127 relay not available?)";
    }
    if (!error_.empty()) return {};
    slowLogins_ = state->slow.load();
    return conns;
  }
  // Of the last Login(): how many took a second or more from connect to the end of the reply.
  int slowLogins() const { return slowLogins_; }

  // Sends every connection a marker to itself and waits for all of them: whatever was sent to them
  // before has then been read. Leaves the connections without a line handler.
  bool Quiesce(const std::vector<Conn*>& conns, double timeoutSeconds) {
    auto count = std::make_shared<std::atomic<std::size_t>>(0);
    ForEachConn(conns, [count](Conn& c) {
      const std::string expect = "028 " + c.nick() + " ~quiet~";
      c.SetHandler([count, expect](Conn& self, std::string_view line) {
        if (line == expect) {
          count->fetch_add(1);
          self.SetHandler(nullptr);
        }
      });
      c.SendLine("127 " + c.nick() + " ~quiet~");
    });
    if (WaitUntil([&] { return count->load() >= conns.size(); }, timeoutSeconds)) return true;
    error_ = "markers did not come back in time";
    return false;
  }

  // Runs fn on each connection's own loop, and waits.
  void ForEachConn(const std::vector<Conn*>& conns, const std::function<void(Conn&)>& fn) {
    for (auto& loopPtr : loops_) {
      Loop* l = loopPtr.get();
      l->Call([&] {
        for (Conn* c : conns) {
          if (c->loop() == l) fn(*c);
        }
      });
    }
  }

  void CallEach(const std::function<void(Loop&)>& fn) {
    for (auto& l : loops_) {
      Loop* raw = l.get();
      raw->Call([&] { fn(*raw); });
    }
  }

  // Clears every handler, stops the target (SIGTERM) and closes the clients. A target that ended
  // on its own, or did not exit with 0, counts as crashed.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    CallEach([](Loop& l) {
      l.onTick = nullptr;
      for (auto& c : l.conns()) {
        c->SetHandler(nullptr);
        c->onClose = nullptr;
      }
    });
    const bool aliveBefore = target_.pid() > 0 && target_.Alive();
    const int status = target_.pid() > 0 ? target_.Stop() : 0;
    crashed_ = target_.pid() > 0 && (!aliveBefore || status != 0);
    exitStatus_ = status;
    CallEach([](Loop& l) { l.CloseAll(); });
    for (auto& l : loops_) l->Stop();
  }
  bool crashed() const { return crashed_; }
  int exitStatus() const { return exitStatus_; }

 private:
  const Options& opt_;
  Target target_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::string error_;
  int slowLogins_ = 0;
  bool finished_ = false;
  bool crashed_ = false;
  int exitStatus_ = 0;
};

// Ends a run: stops the target and notes a crash in the figures and the result.
void Close(Session& s, Figures& f, Result& r) {
  s.Finish();
  if (s.crashed()) {
    f.Set("crashed", 1);
    f.Set("exit_status", s.exitStatus());
    r.lost = true;
  }
}

std::vector<std::string> Nicks(const std::string& prefix, int count) {
  std::vector<std::string> nicks;
  for (int i = 0; i < count; ++i) {
    std::string nick = prefix;
    nick += std::to_string(i);
    nicks.push_back(std::move(nick));
  }
  return nicks;
}

// ---------------------------------------------------------------- relay

struct RelayPair {
  Conn* sender = nullptr;
  Conn* receiver = nullptr;
  std::string prefix;    // "127 <receiver> "
  std::string expected;  // "028 <sender> "
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t disorder = 0;
  int64_t startNs = 0;
};

struct RelayLoop {
  std::vector<RelayPair*> pairs;
  std::atomic<uint64_t> delivered{0};
  std::vector<int64_t> latencies;
  std::vector<int64_t> sentAt;  // the stamp of each latency sample
};

struct RelayControl {
  std::atomic<bool> sending{false};
  std::atomic<bool> recording{false};
  std::size_t body = 64;
  int window = 0;         // lines in flight per pair; 0 for the fixed rate
  double ratePerSec = 0;  // per pair, fixed-rate mode
  uint64_t maxInFlight = 4096;
};

void SendRelayLine(RelayPair& p, const RelayControl& ctl, int64_t stampNs) {
  char line[1024];
  const std::size_t head = p.prefix.size();
  std::memcpy(line, p.prefix.data(), head);
  std::size_t size =
      head + WriteStamp(line + head, p.sent, stampNs, std::min<std::size_t>(ctl.body, 900));
  line[size++] = '\r';
  line[size++] = '\n';
  p.sender->Send(std::string_view(line, size));
  ++p.sent;
}

// Sets up the pairs on their loops (pair i on loop loopOf(i)). Call with logged-in conns
// s0, r0, s1, r1, ...
class RelayRun {
 public:
  RelayRun(Session& s, const std::vector<Conn*>& conns, std::shared_ptr<RelayControl> ctl,
           std::size_t firstLoop)
      : s_(s), ctl_(std::move(ctl)) {
    loops_.resize(s.loopCount());
    for (auto& l : loops_) l = std::make_unique<RelayLoop>();
    for (std::size_t i = 0; i + 1 < conns.size(); i += 2) {
      auto pair = std::make_unique<RelayPair>();
      pair->sender = conns[i];
      pair->receiver = conns[i + 1];
      pair->prefix = "127 " + pair->receiver->nick() + " ";
      pair->expected = "028 " + pair->sender->nick() + " ";
      const std::size_t loopIndex = LoopIndexOf(s, *pair->sender);
      loops_[loopIndex]->pairs.push_back(pair.get());
      pairs_.push_back(std::move(pair));
    }
    (void)firstLoop;
    for (std::size_t li = 0; li < loops_.size(); ++li) {
      RelayLoop* state = loops_[li].get();
      if (state->pairs.empty()) continue;
      auto ctlPtr = ctl_;
      s.loop(li).Call([state, ctlPtr, &loop = s.loop(li)] {
        for (RelayPair* p : state->pairs) {
          p->receiver->SetHandler([p, state, ctlPtr](Conn&, std::string_view line) {
            if (line.size() < p->expected.size() + kStampBytes ||
                line.compare(0, p->expected.size(), p->expected) != 0) {
              return;  // keep-alives and anything else
            }
            uint64_t seq;
            int64_t stamp;
            ReadStamp(line.data() + p->expected.size(), seq, stamp);
            if (seq != p->received) ++p->disorder;
            ++p->received;
            state->delivered.fetch_add(1, std::memory_order_relaxed);
            const int64_t now = NowNs();
            if (ctlPtr->recording.load(std::memory_order_relaxed)) {
              state->latencies.push_back(now - stamp);
              state->sentAt.push_back(stamp);
            }
            if (ctlPtr->window > 0 && ctlPtr->sending.load(std::memory_order_relaxed)) {
              SendRelayLine(*p, *ctlPtr, now);
            }
          });
        }
        if (ctlPtr->window == 0) {
          loop.tickNs = 50'000;
          loop.onTick = [state, ctlPtr](int64_t now) {
            if (!ctlPtr->sending.load(std::memory_order_relaxed)) return;
            for (RelayPair* p : state->pairs) {
              // Line k is due at startNs + k / rate.
              const auto due = 1 + static_cast<uint64_t>(static_cast<double>(now - p->startNs) *
                                                         ctlPtr->ratePerSec / kSecond);
              // Stamped with the moment of sending: the loop's own tick lag is not the target's.
              while (p->sent < due && p->sent - p->received < ctlPtr->maxInFlight) {
                SendRelayLine(*p, *ctlPtr, NowNs());
              }
            }
          };
        }
      });
    }
  }

  static std::size_t LoopIndexOf(Session& s, const Conn& c) {
    for (std::size_t i = 0; i < s.loopCount(); ++i) {
      if (&s.loop(i) == c.loop()) return i;
    }
    return 0;
  }

  void Start() {
    const int64_t now = NowNs();
    for (std::size_t li = 0; li < loops_.size(); ++li) {
      RelayLoop* state = loops_[li].get();
      s_.loop(li).Call([state, now] {
        for (RelayPair* p : state->pairs) p->startNs = now;
      });
    }
    ctl_->sending = true;
    for (std::size_t li = 0; li < loops_.size(); ++li) {
      RelayLoop* state = loops_[li].get();
      if (state->pairs.empty() || ctl_->window == 0) continue;
      auto ctl = ctl_;
      s_.loop(li).Call([state, ctl] {
        for (RelayPair* p : state->pairs) {
          for (int k = 0; k < ctl->window; ++k) SendRelayLine(*p, *ctl, NowNs());
        }
      });
    }
  }

  uint64_t Delivered() const {
    uint64_t total = 0;
    for (auto& l : loops_) total += l->delivered.load(std::memory_order_relaxed);
    return total;
  }

  // Stops sending and waits for what is in flight. Returns the lines still missing.
  uint64_t StopAndDrain(double timeoutSeconds, uint64_t& disorder) {
    ctl_->sending = false;
    uint64_t missing = 0;
    WaitUntil(
        [&] {
          missing = 0;
          disorder = 0;
          for (std::size_t li = 0; li < loops_.size(); ++li) {
            RelayLoop* state = loops_[li].get();
            s_.loop(li).Call([&] {
              for (RelayPair* p : state->pairs) {
                missing += p->sent - p->received;
                disorder += p->disorder;
              }
            });
          }
          return missing == 0;
        },
        timeoutSeconds);
    return missing;
  }

  std::vector<int64_t> TakeLatencies() {
    std::vector<int64_t> all, sentAt;
    TakeTimedLatencies(all, sentAt);
    return all;
  }

  // Each latency with the moment its line was sent.
  void TakeTimedLatencies(std::vector<int64_t>& latencies, std::vector<int64_t>& sentAt) {
    for (std::size_t li = 0; li < loops_.size(); ++li) {
      RelayLoop* state = loops_[li].get();
      s_.loop(li).Call([&] {
        latencies.insert(latencies.end(), state->latencies.begin(), state->latencies.end());
        sentAt.insert(sentAt.end(), state->sentAt.begin(), state->sentAt.end());
        state->latencies.clear();
        state->sentAt.clear();
      });
    }
  }

 private:
  Session& s_;
  std::shared_ptr<RelayControl> ctl_;
  std::vector<std::unique_ptr<RelayLoop>> loops_;
  std::vector<std::unique_ptr<RelayPair>> pairs_;
};

// s0, r0, s1, r1, ... in that order in the result, but the connections are opened senders
// first: a server that deals connections out to its threads in turn would otherwise give every
// sender to the same half of them (the reading side of a relay is the busy one).
std::vector<std::string> PairNicks(int pairs) {
  std::vector<std::string> nicks;
  for (int i = 0; i < pairs; ++i) {
    // Appended, not "s" + ...: g++ 12 warns falsely (-Wrestrict) on literal + temporary.
    std::string sender = "s", receiver = "r";
    sender += std::to_string(i);
    receiver += std::to_string(i);
    nicks.push_back(std::move(sender));
    nicks.push_back(std::move(receiver));
  }
  return nicks;
}

// The order in which PairNicks' connections are opened: every sender, then every receiver.
std::vector<std::size_t> SendersFirst(std::size_t count) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < count; i += 2) order.push_back(i);
  for (std::size_t i = 1; i < count; i += 2) order.push_back(i);
  return order;
}

void SetLatencies(Figures& f, std::vector<int64_t>& samples, const std::string& prefix = "") {
  std::sort(samples.begin(), samples.end());
  f.Set(prefix + "p50_us", Percentile(samples, 0.50, true) / 1000.0);
  f.Set(prefix + "p99_us", Percentile(samples, 0.99, true) / 1000.0);
  f.Set(prefix + "p999_us", Percentile(samples, 0.999, true) / 1000.0);
}

// One GET /metrics from the admin listener, read to its end; false when it did not answer 200.
bool ScrapeOnce(int port) {
  const int fd = korvane::testing::ConnectTo(port);
  if (fd < 0) return false;
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    return false;
  }
  std::string answer;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.rfind("HTTP/1.1 200", 0) == 0;
}

// With scrapePort, a GET /metrics on that admin port every second of the measured window (the
// slowest answer is kept).
Figures RelayOnce(const Options& opt, Target::Kind kind, bool fixedRate, Result& result,
                  const std::string& config = {}, int scrapePort = 0) {
  Figures f;
  Session s(opt, kind, {}, config);
  if (!s.ok()) {
    result.error = s.error();
    return f;
  }
  const std::size_t loops = s.loopCount();
  auto conns = s.Login(
      PairNicks(opt.pairs), [loops](std::size_t i) { return (i / 2) % loops; }, opt.stallSeconds,
      SendersFirst(2 * static_cast<std::size_t>(opt.pairs)));
  if (conns.empty() || !s.Quiesce(conns, 30)) {
    result.error = s.error();
    Close(s, f, result);
    return f;
  }
  auto ctl = std::make_shared<RelayControl>();
  ctl->body = static_cast<std::size_t>(opt.body);
  ctl->window = fixedRate ? 0 : opt.window;
  ctl->ratePerSec = opt.ratePerPair;
  RelayRun run(s, conns, ctl, 0);
  run.Start();
  SleepFor(opt.warmup);
  const pid_t pid = s.target().pid();
  const int64_t t0 = NowNs();
  const int64_t cpu0 = CpuNs(pid);
  const uint64_t d0 = run.Delivered();
  ctl->recording = true;
  std::atomic<bool> scraping{scrapePort > 0};
  int64_t slowestScrapeNs = 0;
  int scrapes = 0;
  std::thread scraper;
  if (scrapePort > 0) {
    scraper = std::thread([&] {
      while (scraping) {
        const int64_t start = NowNs();
        if (ScrapeOnce(scrapePort)) {
          slowestScrapeNs = std::max(slowestScrapeNs, NowNs() - start);
          ++scrapes;
        }
        for (int i = 0; i < 20 && scraping; ++i) SleepFor(0.05);
      }
    });
  }
  SleepFor(opt.seconds);
  ctl->recording = false;
  const int64_t t1 = NowNs();
  const int64_t cpu1 = CpuNs(pid);
  const uint64_t d1 = run.Delivered();
  scraping = false;
  if (scraper.joinable()) scraper.join();
  if (scrapePort > 0) {
    f.Set("scrapes", scrapes);
    f.Set("slowest_scrape_ms", static_cast<double>(slowestScrapeNs) / 1e6);
  }
  uint64_t disorder = 0;
  const uint64_t lost = run.StopAndDrain(10, disorder);
  auto latencies = run.TakeLatencies();
  const double secs = static_cast<double>(t1 - t0) / kSecond;
  const double lines = static_cast<double>(d1 - d0);
  f.Set("lines_per_s", lines / secs);
  f.Set("cpu_ns_per_line", lines > 0 ? static_cast<double>(cpu1 - cpu0) / lines : 0);
  f.Set("cpu_cores", static_cast<double>(cpu1 - cpu0) / static_cast<double>(t1 - t0));
  SetLatencies(f, latencies);
  f.Set("lost", static_cast<double>(lost));
  f.Set("out_of_order", static_cast<double>(disorder));
  if (lost > 0 || disorder > 0) result.lost = true;
  Close(s, f, result);
  return f;
}

// Each figure's median over the runs (the worst for counts of lost lines and crashes).
Figures Summarize(const std::vector<Figures>& figures) {
  Figures summary;
  for (const std::string& key : figures.front().keys()) {
    std::vector<double> values;
    for (const Figures& f : figures) values.push_back(f.Get(key));
    std::sort(values.begin(), values.end());
    const bool worst = key.find("lost") != std::string::npos ||
                       key.find("out_of_order") != std::string::npos || key == "crashed" ||
                       key == "exit_status";
    summary.Set(key, worst ? values.back() : values[(values.size() - 1) / 2]);
  }
  if (figures.size() > 1) summary.Set("runs", static_cast<double>(figures.size()));
  return summary;
}

// Runs `once` against each target `repeats` times, alternating server and floor so that drift on
// a shared machine hits both alike, and keeps each figure's median (the worst for counts of lost
// lines and crashes).
void Compare(const Options& opt, Result& r, int repeats,
             const std::function<Figures(Target::Kind)>& once, bool withFloor = true) {
  std::vector<std::pair<Target::Kind, std::vector<Figures>>> runs;
  for (auto kind : Kinds(opt)) {
    if (kind == Target::Kind::kFloor && !withFloor) continue;
    runs.emplace_back(kind, std::vector<Figures>{});
  }
  for (int rep = 0; rep < std::max(1, repeats); ++rep) {
    for (auto& [kind, figures] : runs) {
      figures.push_back(once(kind));
      if (!r.error.empty()) return;
    }
  }
  for (auto& [kind, figures] : runs) {
    r.targets.emplace_back(kind == Target::Kind::kServer ? "server" : "floor", Summarize(figures));
  }
}

}  // namespace

Result RunRelay(const Options& opt) {
  Result r;
  r.workload = "relay";
  r.params = {{"pairs", std::to_string(opt.pairs)},
              {"window", std::to_string(opt.window)},
              {"body_bytes", std::to_string(opt.body)}};
  r.ratioKeys = {"lines_per_s", "cpu_ns_per_line", "p50_us", "p99_us", "p999_us"};
  Compare(opt, r, opt.repeats, [&](Target::Kind kind) { return RelayOnce(opt, kind, false, r); });
  return r;
}

Result RunRelayAdmin(const Options& opt) {
  Result r;
  r.workload = "relay";
  r.variant = "admin";
  r.params = {{"pairs", std::to_string(opt.pairs)},
              {"window", std::to_string(opt.window)},
              {"body_bytes", std::to_string(opt.body)}};
  // Side by side, alternating: the same server with the admin listener off, and on with a scrape
  // of /metrics every second.
  std::vector<Figures> off;
  std::vector<Figures> on;
  for (int rep = 0; rep < std::max(1, opt.repeats); ++rep) {
    off.push_back(RelayOnce(opt, Target::Kind::kServer, false, r));
    if (!r.error.empty()) return r;
    const int port = korvane::testing::FreePort();
    on.push_back(RelayOnce(opt, Target::Kind::kServer, false, r,
                           "AdminListen=127.0.0.1:" + std::to_string(port) + "\n", port));
    if (!r.error.empty()) return r;
  }
  const Figures offSummary = Summarize(off);
  const Figures onSummary = Summarize(on);
  Figures ratio;
  for (const char* key : {"lines_per_s", "cpu_ns_per_line", "p50_us", "p99_us", "p999_us"}) {
    if (offSummary.Has(key) && onSummary.Has(key) && offSummary.Get(key) != 0) {
      ratio.Set(key, onSummary.Get(key) / offSummary.Get(key));
    }
  }
  r.targets = {{"listener_off", offSummary}, {"listener_on", onSummary}, {"on_over_off", ratio}};
  return r;
}

Result RunRelayFixedRate(const Options& opt) {
  Result r;
  r.workload = "relay";
  r.variant = "fixed-rate";
  r.params = {{"pairs", std::to_string(opt.pairs)},
              {"rate_per_pair", std::to_string(opt.ratePerPair)},
              {"body_bytes", std::to_string(opt.body)}};
  r.ratioKeys = {"lines_per_s", "cpu_ns_per_line", "p50_us", "p99_us", "p999_us"};
  Compare(opt, r, opt.repeats, [&](Target::Kind kind) { return RelayOnce(opt, kind, true, r); });
  return r;
}

// ---------------------------------------------------------------- round trip

namespace {

// A ping-pong pair on one target: `a` sends a stamped line to `b` through it, `b` sends it back.
struct PingPair {
  Conn* a = nullptr;
  Conn* b = nullptr;
  int body = 0;
  int target = 0;
  int done = 0;
  std::vector<int64_t> rtt;
  std::atomic<bool> finished{false};
};

// On the pair's load loop.
void SendPing(PingPair& ping) {
  char text[1024];
  std::memcpy(text, "127 pong ", 9);
  std::size_t size = 9 + WriteStamp(text + 9, static_cast<uint64_t>(ping.done), NowNs(),
                                    static_cast<std::size_t>(std::min(ping.body, 900)));
  text[size++] = '\r';
  text[size++] = '\n';
  ping.a->Send(std::string_view(text, size));
}

// On the pair's load loop: `b` answers each ping, and `a` records each answer's round trip and
// then calls `next`.
void ArmPingPair(const std::shared_ptr<PingPair>& ping, std::function<void()> next) {
  ping->b->SetHandler([](Conn& self, std::string_view line) {
    if (line.rfind("028 ping ", 0) != 0) return;
    std::string back = "127 ping ";
    back.append(line.substr(9)).append("\r\n");
    self.Send(back);
  });
  ping->a->SetHandler([ping, next = std::move(next)](Conn&, std::string_view line) {
    if (line.rfind("028 pong ", 0) != 0 || line.size() < 9 + kStampBytes) return;
    uint64_t seq;
    int64_t stamp;
    ReadStamp(line.data() + 9, seq, stamp);
    ping->rtt.push_back(NowNs() - stamp);
    ++ping->done;
    next();
  });
}

void SetRoundTrips(Figures& f, std::vector<int64_t> rtt) {
  f.Set("round_trips", static_cast<double>(rtt.size()));
  std::sort(rtt.begin(), rtt.end());
  f.Set("p50_us", Percentile(rtt, 0.50, true) / 1000.0);
  f.Set("p99_us", Percentile(rtt, 0.99, true) / 1000.0);
  f.Set("p999_us", Percentile(rtt, 0.999, true) / 1000.0);
}

Figures RoundTripOnce(const Options& opt, Target::Kind kind, bool loaded, Result& result) {
  Figures f;
  Session s(opt, kind);
  if (!s.ok()) {
    result.error = s.error();
    return f;
  }
  const std::size_t loops = s.loopCount();
  // The ping-pong pair has loop 0 to itself; background pairs use the others.
  std::vector<std::string> nicks = {"ping", "pong"};
  std::vector<std::size_t> order = {0, 1};
  if (loaded) {
    auto more = PairNicks(opt.pairs);
    nicks.insert(nicks.end(), more.begin(), more.end());
    for (std::size_t i : SendersFirst(more.size())) order.push_back(2 + i);
  }
  auto conns = s.Login(
      nicks,
      [loops](std::size_t i) {
        if (i < 2 || loops == 1) return std::size_t{0};
        return 1 + ((i - 2) / 2) % (loops - 1);
      },
      opt.stallSeconds, order);
  if (conns.empty() || !s.Quiesce(conns, 30)) {
    result.error = s.error();
    Close(s, f, result);
    return f;
  }
  std::unique_ptr<RelayRun> background;
  auto ctl = std::make_shared<RelayControl>();
  if (loaded) {
    ctl->body = static_cast<std::size_t>(opt.body);
    ctl->window = 0;
    ctl->ratePerSec = opt.ratePerPair;
    std::vector<Conn*> rest(conns.begin() + 2, conns.end());
    background = std::make_unique<RelayRun>(s, rest, ctl, 1);
    background->Start();
    SleepFor(opt.warmup);
  }
  auto ping = std::make_shared<PingPair>();
  ping->a = conns[0];
  ping->b = conns[1];
  ping->target = opt.roundTrips;
  ping->body = opt.body;
  const uint64_t d0 = background ? background->Delivered() : 0;
  const int64_t t0 = NowNs();
  s.loop(0).Call([ping] {
    ArmPingPair(ping, [ping] {
      if (ping->done < ping->target) {
        SendPing(*ping);
      } else {
        ping->finished = true;
      }
    });
    SendPing(*ping);
  });
  const bool finished = WaitUntil([&] { return ping->finished.load(); }, 60);
  const int64_t t1 = NowNs();
  const uint64_t d1 = background ? background->Delivered() : 0;
  std::vector<int64_t> rtt;
  s.loop(0).Call([&] {
    rtt = ping->rtt;
    ping->a->SetHandler(nullptr);
    ping->b->SetHandler(nullptr);
  });
  SetRoundTrips(f, std::move(rtt));
  if (!finished) {
    f.Set("lost", 1);
    result.lost = true;
  } else {
    f.Set("lost", 0);
  }
  if (background) {
    f.Set("background_lines_per_s",
          static_cast<double>(d1 - d0) / (static_cast<double>(t1 - t0) / kSecond));
    uint64_t disorder = 0;
    const uint64_t lost = background->StopAndDrain(10, disorder);
    f.Set("background_lost", static_cast<double>(lost));
    if (lost > 0 || disorder > 0) result.lost = true;
  }
  Close(s, f, result);
  return f;
}

}  // namespace

Result RunRoundTrip(const Options& opt, bool loaded) {
  Result r;
  r.workload = "round-trip";
  r.variant = loaded ? "loaded" : "idle";
  r.params = {{"round_trips", std::to_string(opt.roundTrips)},
              {"body_bytes", std::to_string(opt.body)}};
  if (loaded) {
    r.params.emplace_back("background_pairs", std::to_string(opt.pairs));
    r.params.emplace_back("background_rate_per_pair", std::to_string(opt.ratePerPair));
  }
  r.ratioKeys = {"p50_us", "p99_us", "p999_us"};
  Compare(opt, r, opt.repeats,
          [&](Target::Kind kind) { return RoundTripOnce(opt, kind, loaded, r); });
  return r;
}

namespace {

// The server and the floor side by side on the same cores, one round trip on each in turn: both
// see the machine as it is at that moment and on those cores, so neither the drift between runs
// (the floor's own p50 moves by a third within an hour here) nor what the host runs beside one
// core enters the ratio. Only one of them has work at any moment.
bool RoundTripInterleavedOnce(const Options& opt, Result& result, Figures& server,
                              Figures& floor) {
  Options sameCores = opt;
  if (!opt.serverCpus.empty()) sameCores.floorCpus = opt.serverCpus;
  Session ss(opt, Target::Kind::kServer);
  Session sf(sameCores, Target::Kind::kFloor);
  std::shared_ptr<PingPair> pings[2];
  Session* sessions[2] = {&ss, &sf};
  bool ok = ss.ok() && sf.ok();
  if (!ok) result.error = !ss.ok() ? ss.error() : sf.error();
  for (int i = 0; ok && i < 2; ++i) {
    auto conns = sessions[i]->Login({"ping", "pong"}, [](std::size_t) { return std::size_t{0}; },
                                    opt.stallSeconds, {0, 1});
    if (conns.empty() || !sessions[i]->Quiesce(conns, 30)) {
      result.error = sessions[i]->error();
      ok = false;
      break;
    }
    pings[i] = std::make_shared<PingPair>();
    pings[i]->a = conns[0];
    pings[i]->b = conns[1];
    pings[i]->target = opt.roundTrips;
    pings[i]->body = opt.body;
  }
  bool finished = false;
  if (ok) {
    // Each answer hands the turn to the other target's load loop; the floor's last one ends it.
    for (int i = 0; i < 2; ++i) {
      const int other = 1 - i;
      sessions[i]->loop(0).Call([&, i, other] {
        ArmPingPair(pings[i], [&, i, other] {
          if (i == 1 && pings[i]->done >= pings[i]->target) {
            pings[i]->finished = true;
            return;
          }
          auto next = pings[other];
          sessions[other]->loop(0).Call([next] { SendPing(*next); });
        });
      });
    }
    ss.loop(0).Call([&] { SendPing(*pings[0]); });
    finished = WaitUntil([&] { return pings[1]->finished.load(); }, 120);
    Figures* figures[2] = {&server, &floor};
    for (int i = 0; i < 2; ++i) {
      std::vector<int64_t> rtt;
      sessions[i]->loop(0).Call([&] {
        rtt = pings[i]->rtt;
        pings[i]->a->SetHandler(nullptr);
        pings[i]->b->SetHandler(nullptr);
      });
      SetRoundTrips(*figures[i], std::move(rtt));
      figures[i]->Set("lost", finished ? 0 : 1);
    }
    if (!finished) result.lost = true;
  }
  Close(ss, server, result);
  Close(sf, floor, result);
  return ok;
}

}  // namespace

Result RunRoundTripInterleaved(const Options& opt) {
  Result r;
  r.workload = "round-trip";
  r.variant = "interleaved";
  r.params = {{"round_trips", std::to_string(opt.roundTrips)},
              {"body_bytes", std::to_string(opt.body)}};
  r.ratioKeys = {"p50_us", "p99_us", "p999_us"};
  std::vector<Figures> servers, floors;
  for (int rep = 0; rep < std::max(1, opt.repeats); ++rep) {
    Figures server, floor;
    if (!RoundTripInterleavedOnce(opt, r, server, floor)) return r;
    servers.push_back(std::move(server));
    floors.push_back(std::move(floor));
  }
  r.targets.emplace_back("server", Summarize(servers));
  r.targets.emplace_back("floor", Summarize(floors));
  return r;
}

// ---------------------------------------------------------------- channel fan-out

namespace {

Figures FanoutOnce(const Options& opt, Target::Kind kind, Result& result) {
  Figures f;
  Session s(opt, kind);
  if (!s.ok()) {
    result.error = s.error();
    return f;
  }
  const std::size_t loops = s.loopCount();
  const int members = opt.fanoutMembers;
  std::vector<std::string> nicks = {"speaker"};
  auto memberNicks = Nicks("m", members);
  nicks.insert(nicks.end(), memberNicks.begin(), memberNicks.end());
  auto conns = s.Login(
      nicks, [loops](std::size_t i) { return i % loops; }, opt.stallSeconds);
  if (conns.empty()) {
    result.error = s.error();
    Close(s, f, result);
    return f;
  }
  Conn* speaker = conns[0];
  std::vector<Conn*> joiners(conns.begin() + 1, conns.end());
  // The channel, then every member joins; each join is confirmed by a marker behind it.
  auto count = std::make_shared<std::atomic<int>>(0);
  s.ForEachConn({speaker}, [count](Conn& c) {
    const std::string expect = "028 " + c.nick() + " ~made~";
    c.SetHandler([count, expect](Conn& self, std::string_view line) {
      if (line == expect) {
        count->fetch_add(1);
        self.SetHandler(nullptr);
      }
    });
    c.Send("250 bench|benchmark channel|0|0|0|\r\n127 " + c.nick() + " ~made~\r\n");
  });
  if (!WaitUntil([&] { return count->load() == 1; }, 30)) {
    result.error = "no reply after creating the channel";
    Close(s, f, result);
    return f;
  }
  count->store(0);
  s.ForEachConn(joiners, [count](Conn& c) {
    const std::string expect = "028 " + c.nick() + " ~joined~";
    c.SetHandler([count, expect](Conn& self, std::string_view line) {
      if (line == expect) {
        count->fetch_add(1);
        self.SetHandler(nullptr);
      }
    });
    c.Send("650 bench\r\n127 " + c.nick() + " ~joined~\r\n");
  });
  if (!WaitUntil([&] { return count->load() == members; }, 120) || !s.Quiesce(conns, 60)) {
    result.error = "the joins did not complete in time";
    Close(s, f, result);
    return f;
  }

  struct Message {
    std::atomic<int> count{0};
  };
  struct FanLoop {
    std::atomic<uint64_t> delivered{0};
    std::vector<int64_t> completion;
  };
  struct Fan {
    std::atomic<bool> sending{true};
    std::atomic<bool> recording{false};
    std::atomic<uint64_t> completed{0};
    uint64_t sent = 0;  // speaker's loop only
    std::unique_ptr<Message[]> messages;
    std::size_t capacity = 0;
    std::vector<std::unique_ptr<FanLoop>> loops;
  };
  auto fan = std::make_shared<Fan>();
  fan->capacity = 1u << 20;
  fan->messages = std::make_unique<Message[]>(fan->capacity);
  for (std::size_t i = 0; i < loops; ++i) fan->loops.push_back(std::make_unique<FanLoop>());
  Loop* speakerLoop = speaker->loop();
  const auto sendOne = [fan, speaker] {
    if (!fan->sending || fan->sent >= fan->capacity) return;
    char text[128];
    std::memcpy(text, "325 bench|", 10);
    std::size_t size = 10 + WriteStamp(text + 10, fan->sent, NowNs(), kStampBytes);
    text[size++] = '\r';
    text[size++] = '\n';
    speaker->Send(std::string_view(text, size));
    ++fan->sent;
  };
  const std::string expected = "425 bench|speaker|";
  for (std::size_t li = 0; li < loops; ++li) {
    FanLoop* state = fan->loops[li].get();
    std::vector<Conn*> mine;
    for (Conn* c : joiners) {
      if (c->loop() == &s.loop(li)) mine.push_back(c);
    }
    s.loop(li).Call([=] {
      for (Conn* c : mine) {
        c->SetHandler([=](Conn&, std::string_view line) {
          if (line.size() < expected.size() + kStampBytes ||
              line.compare(0, expected.size(), expected) != 0) {
            return;
          }
          uint64_t seq;
          int64_t stamp;
          ReadStamp(line.data() + expected.size(), seq, stamp);
          if (seq >= fan->capacity) return;
          state->delivered.fetch_add(1, std::memory_order_relaxed);
          if (fan->messages[seq].count.fetch_add(1) + 1 == members) {
            if (fan->recording) state->completion.push_back(NowNs() - stamp);
            fan->completed.fetch_add(1);
            speakerLoop->Post(sendOne);
          }
        });
      }
    });
  }
  const auto delivered = [&] {
    uint64_t total = 0;
    for (auto& l : fan->loops) total += l->delivered.load(std::memory_order_relaxed);
    return total;
  };
  speakerLoop->Call([=] {
    for (int k = 0; k < opt.fanoutWindow; ++k) sendOne();
  });
  SleepFor(opt.warmup);
  const pid_t pid = s.target().pid();
  const int64_t t0 = NowNs();
  const int64_t cpu0 = CpuNs(pid);
  const auto threads0 = ThreadCpuNs(pid);
  const uint64_t d0 = delivered();
  fan->recording = true;
  SleepFor(opt.seconds);
  fan->recording = false;
  const int64_t t1 = NowNs();
  const int64_t cpu1 = CpuNs(pid);
  const auto threads1 = ThreadCpuNs(pid);
  const uint64_t d1 = delivered();
  fan->sending = false;
  uint64_t sent = 0;
  const bool drained = WaitUntil(
      [&] {
        speakerLoop->Call([&] { sent = fan->sent; });
        return fan->completed.load() >= sent;
      },
      10);
  std::vector<int64_t> completion;
  for (std::size_t li = 0; li < loops; ++li) {
    s.loop(li).Call([&] {
      completion.insert(completion.end(), fan->loops[li]->completion.begin(),
                        fan->loops[li]->completion.end());
    });
  }
  const double lines = static_cast<double>(d1 - d0);
  f.Set("deliveries_per_s", lines / (static_cast<double>(t1 - t0) / kSecond));
  f.Set("cpu_ns_per_delivery", lines > 0 ? static_cast<double>(cpu1 - cpu0) / lines : 0);
  std::sort(completion.begin(), completion.end());
  f.Set("completion_p50_us", Percentile(completion, 0.5, true) / 1000.0);
  f.Set("completion_p99_us", Percentile(completion, 0.99, true) / 1000.0);
  const double missing = drained ? 0 : static_cast<double>(sent - fan->completed.load());
  f.Set("lost_messages", missing);
  if (missing > 0) result.lost = true;
  // Each of the busiest threads' share of a core over the window, busiest first: whether one
  // thread (the speaker's loop) is saturated while the others idle.
  std::vector<double> shares;
  for (const auto& [tid, ns] : threads1) {
    const auto before = threads0.find(tid);
    const int64_t used = ns - (before != threads0.end() ? before->second : 0);
    shares.push_back(static_cast<double>(used) / static_cast<double>(t1 - t0));
  }
  std::sort(shares.rbegin(), shares.rend());
  for (std::size_t i = 0; i < std::min<std::size_t>(shares.size(), loops); ++i) {
    f.Set("thread" + std::to_string(i + 1) + "_cores", std::round(shares[i] * 100) / 100);
  }
  Close(s, f, result);
  return f;
}

}  // namespace

Result RunChannelFanout(const Options& opt) {
  Result r;
  r.workload = "channel-fanout";
  r.params = {{"members", std::to_string(opt.fanoutMembers)},
              {"window", std::to_string(opt.fanoutWindow)}};
  r.ratioKeys = {"deliveries_per_s", "cpu_ns_per_delivery", "completion_p50_us",
                 "completion_p99_us"};
  Compare(opt, r, 1, [&](Target::Kind kind) { return FanoutOnce(opt, kind, r); });
  return r;
}

// ---------------------------------------------------------------- status fan-out

namespace {

Figures StatusOnce(const Options& opt, Target::Kind kind, Result& result) {
  Figures f;
  Session s(opt, kind);
  if (!s.ok()) {
    result.error = s.error();
    return f;
  }
  const std::size_t loops = s.loopCount();
  const int users = opt.statusUsers;
  auto conns = s.Login(
      Nicks("u", users), [loops](std::size_t i) { return i % loops; }, opt.stallSeconds);
  if (conns.empty() || !s.Quiesce(conns, 60)) {
    result.error = s.error();
    Close(s, f, result);
    return f;
  }
  struct Round {
    std::atomic<int> got{0};
    std::atomic<int64_t> startNs{0};
    std::atomic<int64_t> lastNs{0};
  };
  auto round = std::make_shared<Round>();
  s.ForEachConn(conns, [round](Conn& c) {
    c.SetHandler([round](Conn&, std::string_view line) {
      if (line.rfind("016 u0 ", 0) != 0) return;
      const int64_t now = NowNs();
      round->lastNs.store(now);
      round->got.fetch_add(1);
    });
  });
  Conn* sender = conns[0];
  std::vector<int64_t> times;
  bool complete = true;
  for (int i = 0; i < opt.statusRounds; ++i) {
    round->got = 0;
    const std::string line = std::string("016 ") + (i % 2 ? "2" : "1") + "\r\n";
    sender->loop()->Call([&] {
      round->startNs = NowNs();
      sender->Send(line);
    });
    if (!WaitUntil([&] { return round->got.load() >= users; }, 30)) {
      complete = false;
      break;
    }
    times.push_back(round->lastNs.load() - round->startNs.load());
  }
  std::sort(times.begin(), times.end());
  f.Set("all_have_it_p50_us", Percentile(times, 0.5, true) / 1000.0);
  f.Set("all_have_it_max_us", times.empty() ? 0 : static_cast<double>(times.back()) / 1000.0);
  f.Set("lost", complete ? 0 : users - round->got.load());
  if (!complete) result.lost = true;
  Close(s, f, result);
  return f;
}

}  // namespace

Result RunStatusFanout(const Options& opt) {
  Result r;
  r.workload = "status-fanout";
  r.params = {{"users", std::to_string(opt.statusUsers)},
              {"rounds", std::to_string(opt.statusRounds)}};
  r.ratioKeys = {"all_have_it_p50_us", "all_have_it_max_us"};
  Compare(opt, r, 1, [&](Target::Kind kind) { return StatusOnce(opt, kind, r); });
  return r;
}

// ---------------------------------------------------------------- login storm, idle scale

namespace {

// The machine's count of connections the kernel dropped because a listen backlog was full (each
// costs that client a SYN retry, a second or more); other programs add to it too.
double ListenOverflows() {
  std::FILE* file = std::fopen("/proc/net/netstat", "r");
  if (file == nullptr) return 0;
  char names[4096];
  char values[4096];
  double found = 0;
  while (std::fgets(names, sizeof names, file) != nullptr &&
         std::fgets(values, sizeof values, file) != nullptr) {
    if (std::strncmp(names, "TcpExt:", 7) != 0) continue;
    int column = -1;
    int k = 0;
    for (char* name = std::strtok(names, " \n"); name != nullptr; name = std::strtok(nullptr, " \n"), ++k) {
      if (std::strcmp(name, "ListenOverflows") == 0) column = k;
    }
    k = 0;
    for (char* value = std::strtok(values, " \n"); value != nullptr; value = std::strtok(nullptr, " \n"), ++k) {
      if (k == column) found = std::atof(value);
    }
  }
  std::fclose(file);
  return found;
}

// Logs `count` users in against a fresh target, `window` logins in progress at once; fills total
// time, bytes, lines and target CPU, and (for idle) memory.
Figures ManyLogins(const Options& opt, Target::Kind kind, int count, int window, bool memory,
                   Result& result) {
  Figures f;
  Options windowed = opt;
  windowed.loginWindow = window;
  if (window > opt.loginWindow) windowed.connectors = 8;
  Session s(windowed, kind, {"--login-list"});
  if (!s.ok()) {
    result.error = s.error();
    return f;
  }
  const pid_t pid = s.target().pid();
  SleepFor(0.2);
  const long rss0 = RssKiB(pid);
  const long anon0 = AnonRssKiB(pid);
  const std::size_t loops = s.loopCount();
  const int64_t cpu0 = CpuNs(pid);
  const double overflows0 = ListenOverflows();
  const int64_t t0 = NowNs();
  auto conns = s.Login(
      Nicks("u", count), [loops](std::size_t i) { return i % loops; }, opt.stallSeconds);
  const int64_t t1 = NowNs();
  const int64_t cpu1 = CpuNs(pid);
  const double overflows1 = ListenOverflows();
  if (conns.empty() || !s.Quiesce(conns, 120)) {
    result.error = s.error();
    Close(s, f, result);
    return f;
  }
  uint64_t bytes = 0;
  uint64_t lines = 0;
  s.ForEachConn(conns, [&](Conn& c) {
    bytes += c.bytesIn;
    lines += c.linesIn;
  });
  f.Set("total_s", static_cast<double>(t1 - t0) / kSecond);
  f.Set("cpu_s", static_cast<double>(cpu1 - cpu0) / kSecond);
  // Nearly every line a login storm moves is a user-list line.
  f.Set("lines_received_m", static_cast<double>(lines) / 1e6);
  f.Set("cpu_ns_per_line", lines > 0 ? static_cast<double>(cpu1 - cpu0) / lines : 0);
  f.Set("listen_overflows", overflows1 - overflows0);
  f.Set("logins_over_1s", s.slowLogins());
  f.Set("logins_per_s", count / (static_cast<double>(t1 - t0) / kSecond));
  f.Set("bytes_received_mb", static_cast<double>(bytes) / 1e6);
  if (memory) {
    // Idle means idle: output drained, buffers given back after two quiet sweeps, and the
    // allocator's free pages returned at the next trim (at most one a second per loop).
    SleepFor(3.0);
    const long rss1 = RssKiB(pid);
    const long anon1 = AnonRssKiB(pid);
    f.Set("rss_start_kib", static_cast<double>(rss0));
    f.Set("rss_held_kib", static_cast<double>(rss1));
    f.Set("bytes_per_conn", static_cast<double>(rss1 - rss0) * 1024.0 / count);
    f.Set("anon_bytes_per_conn", static_cast<double>(anon1 - anon0) * 1024.0 / count);
  }
  Close(s, f, result);
  return f;
}

}  // namespace

Result RunLoginStorm(const Options& opt) {
  Result r;
  r.workload = "login-storm";
  r.params = {{"users", std::to_string(opt.stormUsers)},
              {"logins_in_progress", std::to_string(opt.loginWindow)}};
  r.ratioKeys = {"total_s", "cpu_s", "cpu_ns_per_line", "bytes_received_mb"};
  Compare(opt, r, 1, [&](Target::Kind kind) {
    return ManyLogins(opt, kind, opt.stormUsers, opt.loginWindow, false, r);
  });
  return r;
}

Result RunReconnectStorm(const Options& opt) {
  Result r;
  r.workload = "reconnect-storm";
  r.params = {{"users", std::to_string(opt.reconnectUsers)},
              {"logins_in_progress", std::to_string(opt.reconnectWindow)}};
  r.ratioKeys = {"total_s", "cpu_s", "cpu_ns_per_line", "bytes_received_mb"};
  Compare(opt, r, 1, [&](Target::Kind kind) {
    return ManyLogins(opt, kind, opt.reconnectUsers, opt.reconnectWindow, false, r);
  });
  return r;
}

Result RunIdleScale(const Options& opt) {
  Result r;
  r.workload = "idle-scale";
  r.params = {{"connections", std::to_string(opt.idleConns)}};
  // Only the server by default: the N^2 announcements make this the longest run, and the target
  // is the server's own memory, not a ratio.
  r.ratioKeys = {"total_s", "bytes_per_conn"};
  Compare(
      opt, r, 1,
      [&](Target::Kind kind) {
        return ManyLogins(opt, kind, opt.idleConns, opt.loginWindow, true, r);
      },
      opt.idleFloor);
  return r;
}


// ---------------------------------------------------------------- the minute ping run

namespace {

// Logs in and leaves right after the "212": each nick stays as an offline entry. Blocking
// sockets on a few threads; nobody else is online yet, so no announcement goes out.
bool MakeOfflineEntries(int port, int count, int threads) {
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i; !failed && (i = next.fetch_add(1)) < count;) {
        const int fd = korvane::testing::ConnectTo(port);
        // Appended: g++ 12 warns falsely (-Wrestrict) on literal + temporary.
        std::string nick = "o";
        nick += std::to_string(i);
        std::string login = LoginLine(nick);
        login += "\r\n";
        if (fd < 0 || !SendAllBlocking(fd, login)) {
          failed = true;
        } else {
          // Until the "212" (the others' arrivals and leaves may come first); the list that
          // follows it is left unread, and the close ends its sending.
          std::string tail = "\n";  // what is read, less all but its last few bytes once searched
          bool answered = false;
          char buffer[65536];
          const int64_t deadline = NowNs() + 10 * kSecond;
          while (!answered && NowNs() < deadline) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            tail.append(buffer, static_cast<std::size_t>(n));
            answered = tail.find("\n212\r\n") != std::string::npos;
            if (tail.size() > 8) tail.erase(0, tail.size() - 8);
          }
          if (!answered) failed = true;
        }
        if (fd >= 0) ::close(fd);
      }
    });
  }
  for (auto& w : workers) w.join();
  return !failed;
}

}  // namespace

Result RunPingRun(const Options& opt) {
  Result r;
  r.workload = "ping-run";
  r.params = {{"offline_entries", std::to_string(opt.pingOffline)},
              {"online_users", std::to_string(opt.pingOnline)},
              {"pairs", std::to_string(opt.pairs)},
              {"rate_per_pair", std::to_string(opt.ratePerPair)},
              {"report", opt.pingReport ? "on" : "off"}};
  Figures f;
  Session s(opt, Target::Kind::kServer, {},
            opt.pingReport ? "SaveUsersListToFile=1\n" : "SaveUsersListToFile=0\n");
  if (!s.ok()) {
    r.error = s.error();
    return r;
  }
  if (!MakeOfflineEntries(s.target().port(), opt.pingOffline, 8)) {
    r.error = "the offline entries could not be made";
    Close(s, f, r);
    return r;
  }
  std::vector<std::string> nicks = PairNicks(opt.pairs);
  const std::vector<std::string> idle =
      Nicks("i", std::max(0, opt.pingOnline - 2 * opt.pairs));
  nicks.insert(nicks.end(), idle.begin(), idle.end());
  const std::size_t loops = s.loopCount();
  auto conns = s.Login(nicks, [loops](std::size_t i) { return (i / 2) % loops; }, 60);
  if (conns.empty() || !s.Quiesce(conns, 60)) {
    r.error = s.error();
    Close(s, f, r);
    return r;
  }
  // The ping run as the clients see it: when its keep-alives arrive.
  struct Seen {
    std::atomic<int64_t> first{std::numeric_limits<int64_t>::max()};
    std::atomic<int64_t> last{0};
    std::atomic<std::size_t> count{0};
  };
  auto seen = std::make_shared<Seen>();
  const std::vector<Conn*> idleConns(conns.begin() + 2 * opt.pairs, conns.end());
  s.ForEachConn(idleConns, [seen](Conn& c) {
    c.SetHandler([seen](Conn&, std::string_view line) {
      if (line != "000") return;
      const int64_t now = NowNs();
      int64_t first = seen->first.load();
      while (now < first && !seen->first.compare_exchange_weak(first, now)) {
      }
      int64_t last = seen->last.load();
      while (now > last && !seen->last.compare_exchange_weak(last, now)) {
      }
      seen->count.fetch_add(1);
    });
  });
  const std::vector<Conn*> pairConns(conns.begin(), conns.begin() + 2 * opt.pairs);
  auto ctl = std::make_shared<RelayControl>();
  ctl->body = static_cast<std::size_t>(opt.body);
  ctl->ratePerSec = opt.ratePerPair;
  RelayRun run(s, pairConns, ctl, 0);
  run.Start();
  ctl->recording = true;
  const bool ran = WaitUntil([&] { return seen->count.load() >= idleConns.size(); },
                             opt.pingWaitSeconds);
  SleepFor(2);  // relay samples after the run too
  ctl->recording = false;
  uint64_t disorder = 0;
  const uint64_t lost = run.StopAndDrain(10, disorder);
  std::vector<int64_t> latencies, sentAt;
  run.TakeTimedLatencies(latencies, sentAt);
  if (!ran || idleConns.empty()) {
    r.error = "no ping run within the wait";
    Close(s, f, r);
    return r;
  }
  // "During" is from a second before the first keep-alive (the walk runs before its batch goes
  // out) to the last one; the rest, and the warm-up second at the start left out, is "outside".
  const int64_t from = seen->first.load() - kSecond;
  const int64_t to = seen->last.load();
  const int64_t warm = *std::min_element(sentAt.begin(), sentAt.end()) + kSecond;
  std::vector<int64_t> during, outside;
  for (std::size_t i = 0; i < latencies.size(); ++i) {
    if (sentAt[i] >= from && sentAt[i] <= to) {
      during.push_back(latencies[i]);
    } else if (sentAt[i] >= warm) {
      outside.push_back(latencies[i]);
    }
  }
  SetLatencies(f, during, "during_");
  SetLatencies(f, outside, "outside_");
  std::sort(during.begin(), during.end());
  std::sort(outside.begin(), outside.end());
  f.Set("during_max_us", during.empty() ? 0 : static_cast<double>(during.back()) / 1000.0);
  f.Set("outside_max_us", outside.empty() ? 0 : static_cast<double>(outside.back()) / 1000.0);
  f.Set("during_samples", static_cast<double>(during.size()));
  f.Set("keepalive_spread_ms", static_cast<double>(to - seen->first.load()) / 1e6);
  f.Set("lost", static_cast<double>(lost));
  f.Set("out_of_order", static_cast<double>(disorder));
  if (lost > 0 || disorder > 0) r.lost = true;
  Close(s, f, r);
  r.targets.emplace_back("server", f);
  return r;
}

}  // namespace bench

// ---------------------------------------------------------------- store storm

namespace bench {
namespace {

// Storers keep `window` 468s in flight each, every one followed by a relay to themselves: the
// relay's line comes back once the server has read past the 468 (with a file, once the message is
// committed). Meanwhile a ping-pong pair on its own client loop measures the relay round trip.
Figures StoreStormOnce(const Options& opt, bool file, Result& result) {
  Figures f;
  std::string config = "MaxStoredMessagesPerSender=0\nMaxStoredMessages=0\n";
  if (file) config += "StoredMessagesFile=stored.db\n";
  Session s(opt, Target::Kind::kServer, {}, config);
  if (!s.ok()) {
    result.error = s.error();
    return f;
  }
  const std::size_t loops = s.loopCount();
  std::vector<std::string> nicks = {"ping", "pong"};
  auto storers = Nicks("st", opt.pairs);
  nicks.insert(nicks.end(), storers.begin(), storers.end());
  auto conns = s.Login(
      nicks,
      [loops](std::size_t i) {
        if (i < 2 || loops == 1) return std::size_t{0};
        return 1 + (i - 2) % (loops - 1);
      },
      opt.stallSeconds);
  if (conns.empty() || !s.Quiesce(conns, 30)) {
    result.error = s.error();
    Close(s, f, result);
    return f;
  }
  struct Storm {
    std::atomic<bool> sending{true};
    std::atomic<uint64_t> stored{0};
  };
  auto storm = std::make_shared<Storm>();
  const std::string text(std::min(opt.body, 200), 'x');
  std::vector<Conn*> storing(conns.begin() + 2, conns.end());
  s.ForEachConn(storing, [storm, text, window = opt.window](Conn& c) {
    const std::string line = "468 " + c.nick() + " bob 30-12-1899 x 31-12-2099 23:59:59 " + text +
                             "\r\n127 " + c.nick() + " ~s~\r\n";
    const std::string back = "028 " + c.nick() + " ~s~";
    c.SetHandler([storm, line, back](Conn& self, std::string_view got) {
      if (got != back) return;
      storm->stored.fetch_add(1, std::memory_order_relaxed);
      if (storm->sending.load(std::memory_order_relaxed)) self.Send(line);
    });
    for (int i = 0; i < window; ++i) c.Send(line);
  });
  SleepFor(opt.warmup);
  struct Ping {
    Conn* a;
    Conn* b;
    std::atomic<bool> running{true};
    std::vector<int64_t> rtt;
    int64_t sentNs = 0;
  };
  auto ping = std::make_shared<Ping>();
  ping->a = conns[0];
  ping->b = conns[1];
  const pid_t pid = s.target().pid();
  const uint64_t n0 = storm->stored.load();
  const int64_t cpu0 = CpuNs(pid);
  const int64_t t0 = NowNs();
  s.loop(0).Call([ping] {
    ping->b->SetHandler([](Conn& self, std::string_view line) {
      if (line == "028 ping x") self.SendLine("127 ping x");
    });
    ping->a->SetHandler([ping](Conn& self, std::string_view line) {
      if (line != "028 pong x") return;
      ping->rtt.push_back(NowNs() - ping->sentNs);
      if (!ping->running.load()) return;
      ping->sentNs = NowNs();
      self.SendLine("127 pong x");
    });
    ping->sentNs = NowNs();
    ping->a->SendLine("127 pong x");
  });
  SleepFor(opt.seconds);
  const int64_t t1 = NowNs();
  const uint64_t n1 = storm->stored.load();
  const int64_t cpu1 = CpuNs(pid);
  ping->running = false;
  storm->sending = false;
  SleepFor(0.5);
  std::vector<int64_t> rtt;
  s.loop(0).Call([&] {
    rtt = ping->rtt;
    ping->a->SetHandler(nullptr);
    ping->b->SetHandler(nullptr);
  });
  const double secs = static_cast<double>(t1 - t0) / kSecond;
  const double stored = static_cast<double>(n1 - n0);
  f.Set("stored_per_s", stored / secs);
  f.Set("cpu_ns_per_store", stored > 0 ? static_cast<double>(cpu1 - cpu0) / stored : 0);
  f.Set("round_trips", static_cast<double>(rtt.size()));
  SetLatencies(f, rtt, "relay_rtt_");
  Close(s, f, result);
  return f;
}

}  // namespace

Result RunStoreStorm(const Options& opt, bool file) {
  Result r;
  r.workload = "store-storm";
  r.variant = file ? "file" : "memory";
  r.params = {{"storers", std::to_string(opt.pairs)},
              {"window", std::to_string(opt.window)},
              {"text_bytes", std::to_string(std::min(opt.body, 200))}};
  r.ratioKeys = {};
  Compare(opt, r, opt.repeats,
          [&](Target::Kind) { return StoreStormOnce(opt, file, r); }, /*withFloor=*/false);
  return r;
}

// ---------------------------------------------------------------- configuration edits

namespace {

// The configuration during the edits: the ban stands at the end, after enough other entries that
// a file caught half-written has lost it. `version` makes every write a new file.
std::string EditedConfig(int port, uint64_t version) {
  std::string text = "[General]\nPort=" + std::to_string(port) + "\nBanMessage=banned " +
                     std::to_string(version) + "\n[Ban]\n";
  for (int i = 0; i < 200; ++i) {
    text += std::to_string(i) + "=nobody-" + std::to_string(i) + "|10.255." +
            std::to_string(i / 250) + "." + std::to_string(i % 250) + "\n";
  }
  return text + "banned=BadClient|*\n";
}

// Replaces the file the way config tools do: a new file renamed into place.
bool ReplaceByRename(const std::string& path, const std::string& text) {
  const std::string temp = path + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

// Rewrites it in place the way an editor may: truncate, write half, pause, write the rest.
bool RewriteInPlace(const std::string& path, const std::string& text, int pauseUs) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const std::size_t half = text.size() / 2;
  bool ok = ::write(fd, text.data(), half) == static_cast<ssize_t>(half);
  std::this_thread::sleep_for(std::chrono::microseconds(pauseUs));
  ok = ok && ::write(fd, text.data() + half, text.size() - half) ==
                 static_cast<ssize_t>(text.size() - half);
  return ::close(fd) == 0 && ok;
}

// The first line the server sends on fd, "" when none comes within the time-out.
std::string FirstLine(int fd, int timeoutMs) {
  std::string in;
  const int64_t deadline = NowNs() + int64_t{timeoutMs} * 1'000'000;
  while (in.find("\r\n") == std::string::npos) {
    const int64_t left = (deadline - NowNs()) / 1'000'000;
    if (left <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    in.append(buffer, static_cast<std::size_t>(n));
  }
  return in.substr(0, in.find("\r\n"));
}

enum class Edits { kNone, kRename, kInPlace, kPausedWriter };

Figures ConfigEditsOnce(const Options& opt, Edits edits, Result& result) {
  Figures f;
  Session s(opt, Target::Kind::kServer, {}, "BanMessage=banned 0\n[Ban]\nbanned=BadClient|*\n");
  if (!s.ok()) {
    result.error = s.error();
    return f;
  }
  const int port = s.target().port();
  const std::string path = s.target().configPath();
  if (!ReplaceByRename(path, EditedConfig(port, 0))) {
    result.error = "cannot write the configuration";
    Close(s, f, result);
    return f;
  }
  std::vector<std::string> nicks = PairNicks(opt.pairs);
  nicks.push_back("chatter");
  const std::size_t loops = s.loopCount();
  auto conns = s.Login(nicks, [loops](std::size_t i) { return (i / 2) % loops; }, opt.stallSeconds);
  if (conns.empty() || !s.Quiesce(conns, 30)) {
    result.error = s.error();
    Close(s, f, result);
    return f;
  }
  Conn* chatter = conns.back();
  conns.pop_back();
  auto ctl = std::make_shared<RelayControl>();
  ctl->body = static_cast<std::size_t>(opt.body);
  ctl->ratePerSec = opt.ratePerPair;
  RelayRun run(s, conns, ctl, 0);
  // One client reads the settings with a public line every 5 ms (the word filter and its
  // setting); the bystanders pass over the lines it makes them receive.
  chatter->loop()->Post([chatter, loop = chatter->loop()] {
    auto next = std::make_shared<int64_t>(0);
    auto previous = loop->onTick;
    loop->onTick = [chatter, next, previous](int64_t now) {
      if (previous) previous(now);
      if (now < *next) return;
      *next = now + 5'000'000;
      chatter->SendLine("226 a line that reads the settings");
    };
    loop->tickNs = 50'000;
  });
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> refused{0}, letIn{0}, unanswered{0}, writes{0};
  // Banned logins, one after another, each on a fresh connection.
  std::thread prober([&] {
    if (!opt.loadCpus.empty()) PinThread(opt.loadCpus.back());
    for (uint64_t i = 0; !stop.load(); ++i) {
      const int fd = korvane::testing::ConnectTo(port);
      if (fd < 0) break;
      const std::string nick = "ban" + std::to_string(i % 100000);
      const std::string login = "112 " + nick +
                                "|f1|f2|f3|f4|BadClient|0|0|f8|f9|f10|0|0|f13|f14|0|\r\n";
      if (::send(fd, login.data(), login.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(login.size())) {
        const std::string line = FirstLine(fd, 2000);
        if (line.rfind("128 ", 0) == 0) {
          refused.fetch_add(1);
        } else if (line.rfind("212", 0) == 0) {
          letIn.fetch_add(1);
        } else {
          unanswered.fetch_add(1);
        }
      }
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread editor([&] {
    if (edits == Edits::kNone) return;
    for (uint64_t version = 1; !stop.load(); ++version) {
      const std::string text = EditedConfig(port, version);
      if (edits == Edits::kRename) {
        ReplaceByRename(path, text);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      } else if (edits == Edits::kInPlace) {
        RewriteInPlace(path, text, 2000);
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
      } else {
        RewriteInPlace(path, text, 150'000);  // a writer that stalls half-way
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      writes.fetch_add(1);
    }
  });
  run.Start();
  SleepFor(opt.warmup);
  const pid_t pid = s.target().pid();
  const int64_t t0 = NowNs();
  const int64_t cpu0 = CpuNs(pid);
  ctl->recording = true;
  SleepFor(std::max(opt.seconds, 1.0));
  ctl->recording = false;
  const int64_t t1 = NowNs();
  const int64_t cpu1 = CpuNs(pid);
  stop = true;
  editor.join();
  prober.join();
  uint64_t disorder = 0;
  const uint64_t lost = run.StopAndDrain(10, disorder);
  auto latencies = run.TakeLatencies();
  SetLatencies(f, latencies);
  f.Set("max_us", latencies.empty() ? 0 : static_cast<double>(latencies.back()) / 1000.0);
  f.Set("cpu_cores", static_cast<double>(cpu1 - cpu0) / static_cast<double>(t1 - t0));
  f.Set("file_writes", static_cast<double>(writes.load()));
  f.Set("banned_refused", static_cast<double>(refused.load()));
  f.Set("banned_let_in", static_cast<double>(letIn.load()));
  f.Set("logins_unanswered", static_cast<double>(unanswered.load()));
  f.Set("lost", static_cast<double>(lost));
  f.Set("out_of_order", static_cast<double>(disorder));
  if (lost > 0 || disorder > 0) result.lost = true;
  Close(s, f, result);
  return f;
}

}  // namespace

Result RunConfigEdits(const Options& opt) {
  Result r;
  r.workload = "config-edits";
  const int pairs = std::min(opt.pairs, 8);
  Options run = opt;
  run.pairs = pairs;
  run.ratePerPair = std::min(opt.ratePerPair, 1000);
  r.params = {{"pairs", std::to_string(pairs)},
              {"rate_per_pair", std::to_string(run.ratePerPair)},
              {"chat_every_ms", "5"}};
  // One target, four runs side by side: no edits, a rename every 200 ms, a rewrite in place
  // (with a 2 ms pause half-way) every 10 ms, and one every 200 ms by a writer that stalls
  // 150 ms half-way.
  const std::pair<const char*, Edits> kinds[] = {{"no-edits", Edits::kNone},
                                                 {"rename-200ms", Edits::kRename},
                                                 {"in-place-10ms", Edits::kInPlace},
                                                 {"paused-writer", Edits::kPausedWriter}};
  for (const auto& [name, edits] : kinds) {
    Figures f = ConfigEditsOnce(run, edits, r);
    if (!r.error.empty()) return r;
    r.targets.emplace_back(name, f);
  }
  return r;
}

}  // namespace bench
