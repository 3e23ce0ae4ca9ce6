// Microbenchmarks of the paths every line takes: cutting lines, dispatching, reading a setting,
// finding the target user, and building the "113" line of the user list.
//
//   build-bench/bench/korvane-micro [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/datetime.h"
#include "app/command_table.h"
#include "net/connection.h"
#include "net/event_loop.h"
#include "net/line_reader.h"
#include "app/server_context.h"
#include "app/chat_server.h"
#include "app/workers.h"
#include "users/user_lines.h"
#include "users/user_record.h"
#include "users/users_table.h"

namespace korvane {
namespace {

// A private directory, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    char pattern[] = "/tmp/korvane-micro-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    const std::string command = "rm -rf '" + path_ + "'";
    [[maybe_unused]] int rc = std::system(command.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// 64 relay lines of about 90 bytes, as one read might bring them.
std::string RelayBurst(int lines) {
  std::string burst;
  for (int i = 0; i < lines; ++i) {
    burst += "127 r" + std::to_string(i % 32) + " 0000000001 1234567890123456789 ";
    burst += std::string(33, 'x');
    burst += "\r\n";
  }
  return burst;
}

void BM_LineReader(benchmark::State& state) {
  const std::string burst = RelayBurst(64);
  LineReader reader;
  std::size_t bytes = 0;
  for (auto _ : state) {
    reader.Feed(burst);
    std::string_view line;
    while (reader.Next(line) == LineReader::Result::kLine) benchmark::DoNotOptimize(line);
    bytes += burst.size();
  }
  state.SetItemsProcessed(state.iterations() * 64);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_LineReader);

// Lines cut in two at every byte position between reads.
void BM_LineReaderSplitReads(benchmark::State& state) {
  const std::string burst = RelayBurst(64);
  LineReader reader;
  for (auto _ : state) {
    for (std::size_t cut = 0; cut < burst.size(); cut += 61) {
      reader.Feed(std::string_view(burst).substr(cut, 61));
      std::string_view line;
      while (reader.Next(line) == LineReader::Result::kLine) benchmark::DoNotOptimize(line);
    }
  }
  state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_LineReaderSplitReads);

// A context in a scratch directory with one connection over a socket pair, whose far end is
// drained so writes never back up.
class DispatchSetup {
 public:
  explicit DispatchSetup(const std::string& config = "") {
    if (!config.empty()) std::ofstream(dir_.path() + "/korvaneServer.conf") << config;
    ctx_ = std::make_unique<ServerContext>(dir_.path(), dir_.path() + "/korvaneServer.conf");
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    conn_ = std::make_shared<Connection>(fds[0], "127.0.0.1");
    peer_ = fds[1];
    record_ = std::make_shared<TUsersHistory>();
    record_->Peer = PeerHandle(*conn_);
    record_->Status = 4;
    conn_->data.Emplace<UserRef>(record_);
    ctx_->UsersTable.Append(record_);
  }
  ~DispatchSetup() { ::close(peer_); }
  ServerContext& ctx() { return *ctx_; }
  Connection& conn() { return *conn_; }
  const UserRef& record() { return record_; }

 private:
  ScratchDir dir_;
  std::unique_ptr<ServerContext> ctx_;
  std::shared_ptr<Connection> conn_;
  UserRef record_;
  int peer_ = -1;
};

// Cut, table look-up and the call of a command that does nothing (000).
void BM_DispatchKeepAlive(benchmark::State& state) {
  DispatchSetup setup;
  const std::string_view line = "000 keep-alive";
  for (auto _ : state) ReadCommand(setup.ctx(), setup.conn(), setup.record(), line);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchKeepAlive);

// The login gate: a command from a connection that has not logged in is dropped.
void BM_DispatchGated(benchmark::State& state) {
  DispatchSetup setup;
  const std::string_view line = "127 bob 0000000001 1234567890123456789 xxxxxxxxxxxxxxxxxxxxxxxxx";
  for (auto _ : state) ReadCommand(setup.ctx(), setup.conn(), setup.record(), line);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatchGated);

// A setting read from a file that has not changed (a typical configuration of a few lists).
void BM_SettingRead(benchmark::State& state) {
  std::string config = "[General]\nPort=5400\nBlockVulgarWords=1\nSaveUsersListToFile=0\n";
  config += "BanMessage=Your IP is banned, find another server.\n[Ban]\n";
  for (int i = 0; i < 20; ++i)
    config += std::to_string(i) + "=cid" + std::to_string(i) + "|10.0.0.*\n";
  config += "[VulgarWords]\n";
  for (int i = 0; i < 50; ++i) config += std::to_string(i) + "=word" + std::to_string(i) + "\n";
  DispatchSetup setup(config);
  // As an operator's file: not changed within the last seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  for (auto _ : state) benchmark::DoNotOptimize(setup.ctx().settings.SaveUsersListToFile());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettingRead);

void BM_SettingReadNoFile(benchmark::State& state) {
  DispatchSetup setup;
  for (auto _ : state) benchmark::DoNotOptimize(setup.ctx().settings.SaveUsersListToFile());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettingReadNoFile);

// A table of `count` online users (and as many offline entries as online ones would leave
// behind on a busy server is not modelled: every record is online).
std::unique_ptr<TtblUsers> FilledTable(int count, std::vector<std::string>& nicks) {
  auto table = std::make_unique<TtblUsers>();
  for (int i = 0; i < count; ++i) {
    auto record = std::make_shared<TUsersHistory>();
    record->Nick = "user" + std::to_string(i);
    record->Status = i % 4;  // 0..3: all online
    nicks.push_back(record->Nick.str());
    table->Append(std::move(record));
  }
  return table;
}

// Every nick of the table in turn: the average case of a relay's look-up.
void BM_FindOnlineUser(benchmark::State& state) {
  std::vector<std::string> nicks;
  auto table = FilledTable(static_cast<int>(state.range(0)), nicks);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table->FindOnlineUser(nicks[next]));
    next = next + 7919 < nicks.size() ? next + 7919 : (next + 7919) % nicks.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindOnlineUser)->Arg(10)->Arg(10'000)->Arg(100'000);

// 64 nicks spread over the table in turn: a relay among the users who are busy at the moment,
// whose records stay in the caches; the variant above walks the whole table's memory.
void BM_FindOnlineUserBusyFew(benchmark::State& state) {
  std::vector<std::string> nicks;
  auto table = FilledTable(static_cast<int>(state.range(0)), nicks);
  std::vector<std::string> busy;
  for (std::size_t i = 0; i < 64; ++i) busy.push_back(nicks[i * nicks.size() / 64 % nicks.size()]);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table->FindOnlineUser(busy[next]));
    next = (next + 1) % busy.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindOnlineUserBusyFew)->Arg(10)->Arg(10'000)->Arg(100'000);

// A nick nobody has (a relay to a user who has left).
void BM_FindOnlineUserMissing(benchmark::State& state) {
  std::vector<std::string> nicks;
  auto table = FilledTable(static_cast<int>(state.range(0)), nicks);
  for (auto _ : state) benchmark::DoNotOptimize(table->FindOnlineUser("nobody"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindOnlineUserMissing)->Arg(10)->Arg(10'000)->Arg(100'000);

void BM_BuildUserDescriptionLine(benchmark::State& state) {
  TUsersHistory r;
  r.Nick = "alice";
  r.LoginField1 = "Alice A.";
  r.LoginField2 = "somewhere";
  r.LoginField3 = "profile text";
  r.LoginField4 = "en";
  r.ClientId = "client-1234";
  r.LoginField6 = 31;
  r.LoginField7 = 1;
  r.LoginField8 = "a longer free text field of the profile";
  r.LoginField9 = "x";
  r.LoginField10 = "y";
  r.LoginField11 = -1;
  r.LoginField12 = 72;
  r.LoginField13 = "z";
  r.LoginField14 = "w";
  r.Status = 2;
  r.PeerIP = "192.168.100.200";
  r.ConnectTime = NowLocal();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string line = BuildUserDescriptionLine(r);
    bytes += line.size();
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_BuildUserDescriptionLine);

// One ping run over a table of offline entries with SaveUsersListToFile on: each entry's status is
// set to 4 again, which asks for its report line to be written. Nothing changes, so nothing needs
// rewriting. Argument 1 is the entry count; argument 2 says whether the report file was written
// just now (its identity cannot be trusted yet, so its bytes are read back) or long enough ago.
void BM_PingRunOfflineEntries(benchmark::State& state) {
  const int entries = static_cast<int>(state.range(0));
  DispatchSetup setup("[General]\nSaveUsersListToFile=1\n");
  ServerContext& ctx = setup.ctx();
  std::string report = "[Users]\n";
  for (int i = 0; i < entries; ++i) {
    auto record = std::make_shared<TUsersHistory>();
    record->Nick = "user" + std::to_string(i);
    record->Status = 4;
    report += record->Nick.str() + "=4;\n";
    ctx.UsersTable.Append(std::move(record));
  }
  report += "\n";
  std::ofstream(ctx.report.path()) << report;
  const bool settled = state.range(1) != 0;
  if (settled) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  for (auto _ : state) {
    if (!settled) {
      state.PauseTiming();
      std::ofstream(ctx.report.path()) << report;  // written again just now, same bytes
      state.ResumeTiming();
    }
    PingRun(ctx);
  }
  state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_PingRunOfflineEntries)
    ->Args({1000, 1})
    ->Args({10'000, 1})
    ->Args({10'000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// --- the command rate, on one event loop over socket pairs ---

class CountLines : public ConnectionHandlers {
 public:
  void OnConnect(Connection&, const LineSink&) override {}
  void OnLine(Connection& conn, std::string_view line, const LineSink& out) override {
    if (line == "ping") out.Write(conn, "pong\r\n");
    lines.fetch_add(1, std::memory_order_relaxed);
  }
  void OnDisconnect(Connection&, const LineSink&) override {}
  std::atomic<uint64_t> lines{0};
};

class FixedLimits : public LimitsPolicy {
 public:
  explicit FixedLimits(NetLimits limits) : limits_(limits) {}
  NetLimits Limits() override { return limits_; }
  bool AddressLimited(std::string_view) override { return true; }

 private:
  NetLimits limits_;
};

// Bursts of 64 relay-sized lines through a loop, with the command rate off (0) or on at a rate
// no client reaches (1): what keeping the bucket costs a line.
void BM_LinesThroughLoop(benchmark::State& state) {
  NetLimits limits;
  if (state.range(0) != 0) {
    limits.commandRate = 1'000'000'000;
    limits.commandBurst = 1'000'000'000;
  }
  FixedLimits policy(limits);
  NetLimiter limiter(&policy);
  CountLines handlers;
  EventLoop loop(handlers, &limiter);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  loop.Adopt(fds[0], "10.0.0.1");
  loop.Start();
  const std::string burst = RelayBurst(64);
  uint64_t sent = 0;
  for (auto _ : state) {
    if (::send(fds[1], burst.data(), burst.size(), 0) != static_cast<ssize_t>(burst.size())) std::abort();
    sent += 64;
    while (handlers.lines.load(std::memory_order_relaxed) < sent) {
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  loop.Join();
  ::close(fds[1]);
}
BENCHMARK(BM_LinesThroughLoop)->Arg(0)->Arg(1)->UseRealTime();

// A client flooding at full speed against CommandRate=2000 (the packaged setting), and the round
// trip of a quiet client on the same loop meanwhile: the flood gets its rate, the other its turn.
void BM_FloodAtCommandRate(benchmark::State& state) {
  NetLimits limits;
  limits.commandRate = 2000;
  limits.commandBurst = 2000;
  FixedLimits policy(limits);
  NetLimiter limiter(&policy);
  CountLines handlers;
  EventLoop loop(handlers, &limiter);
  int flood[2], quiet[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, flood) != 0) std::abort();
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quiet) != 0) std::abort();
  loop.Adopt(flood[0], "10.0.0.1");
  loop.Adopt(quiet[0], "10.0.0.2");
  loop.Start();
  std::atomic<bool> stop{false};
  std::thread flooder([&] {
    const std::string burst = RelayBurst(64);
    while (!stop.load()) {
      if (::send(flood[1], burst.data(), burst.size(), MSG_DONTWAIT) < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  std::thread drain([&] {  // the flooder reads nothing back; keep its pipe from filling
    char sink[4096];
    while (!stop.load()) {
      if (::recv(flood[1], sink, sizeof sink, MSG_DONTWAIT) <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // past the burst
  const uint64_t before = handlers.lines.load();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<double> rtt;
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the quiet one keeps to its rate
    const auto start = std::chrono::steady_clock::now();
    if (::send(quiet[1], "ping\r\n", 6, 0) != 6) std::abort();
    char reply[16];
    if (::recv(quiet[1], reply, sizeof reply, 0) <= 0) std::abort();
    rtt.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double handled = static_cast<double>(handlers.lines.load() - before) - static_cast<double>(rtt.size());
  stop = true;
  flooder.join();
  drain.join();
  loop.Join();
  ::close(flood[1]);
  ::close(quiet[1]);
  std::sort(rtt.begin(), rtt.end());
  state.counters["flood_lines_per_s"] = handled / seconds;
  state.counters["quiet_rtt_p50_us"] = rtt.empty() ? 0 : rtt[rtt.size() / 2];
  state.counters["quiet_rtt_p99_us"] = rtt.empty() ? 0 : rtt[rtt.size() * 99 / 100];
}
BENCHMARK(BM_FloodAtCommandRate)->UseManualTime()->MinTime(2.0);

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
