// Microbenchmarks of the paths every line takes: cutting lines, dispatching, reading a setting,
// finding the target user, and building the "113" line of the user list.
//
//   build-bench/bench/korvane-micro [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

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
    record_->Connection = conn_;
    record_->Status = 4;
    auto session = std::make_shared<ChatSession>();
    session->record = record_;
    conn_->data = std::move(session);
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
  // A file changed within the last two seconds is re-read at every use (its timestamps could
  // still hide a change); an operator's file is older than that.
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

void BM_Build113Line(benchmark::State& state) {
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
    std::string line = Build113Line(r);
    bytes += line.size();
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Build113Line);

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

}  // namespace
}  // namespace korvane

BENCHMARK_MAIN();
