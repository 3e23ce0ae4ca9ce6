// What the caps on kept data cost and bound: a login's user list at the offline-entry cap, a
// departure that prunes, configuration reads around an edit, and a channel line to a channel whose
// entries name one user many times.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "app/chat_server.h"
#include "app/command_table.h"
#include "app/server_context.h"
#include "users/login.h"
#include "users/user_lines.h"

namespace korvane {
namespace {

class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/korvane-limits-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    path_ = pattern;
  }
  ~Scratch() {
    const std::string command = "rm -rf '" + path_ + "'";
    [[maybe_unused]] int rc = std::system(command.c_str());
  }
  const std::string& path() const { return path_; }
  std::string config() const { return path_ + "/korvaneServer.conf"; }

 private:
  std::string path_;
};

// A connection over a socket pair whose far end the caller drains.
struct Client {
  std::shared_ptr<Connection> conn;
  UserRef record;
  int peer = -1;
  ~Client() { ::close(peer); }
  // Everything queued for the client, read to the end; returns the bytes.
  std::size_t Drain() {
    std::size_t total = 0;
    char buffer[1 << 16];
    for (int idle = 0; idle < 2;) {
      conn->Flush();
      const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        total += static_cast<std::size_t>(n);
        idle = 0;
      } else {
        ++idle;
      }
    }
    return total;
  }
};

std::unique_ptr<Client> Connect(ServerContext& ctx, const std::string& nick = {}) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  auto client = std::make_unique<Client>();
  client->conn = std::make_shared<Connection>(fds[0], "127.0.0.1");
  client->peer = fds[1];
  HandleConnect(ctx, *client->conn);
  client->record = RecordOf(*client->conn);
  if (!nick.empty()) {
    std::lock_guard lock(ctx.UsersTable.mutex);
    client->record->Nick = nick;
    client->record->Status = 0;
  }
  return client;
}

// An offline entry with every text field `width` bytes long (cut to each field's capacity).
UserRef Entry(int i, std::size_t width) {
  auto r = std::make_shared<TUsersHistory>();
  r->Nick = "n" + std::to_string(i) + std::string(width, 'x');
  const std::string text(width, 'w');
  ForEachLoginField(
      [&text](int, auto& field) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(field)>, int32_t>) field = text;
      },
      *r);
  r->PeerIP = "10.1.2.3";
  r->DisconnectTime = 45000.5;
  r->Status = kStatusOffline;
  return r;
}

// A login under a new nick each time, with the table at the cap: arguments are the offline
// entries offered (the cap keeps what fits) and the width of their text fields (8: typical;
// 100: every field full). Counters: the reply's bytes and the entries kept.
void BM_LoginAtTheOfflineCap(benchmark::State& state) {
  Scratch dir;
  std::ofstream(dir.config()) << "[General]\nMaxOfflineEntries=20000\n";
  ServerContext ctx(dir.path(), dir.config());
  const SettingsSnapshot settings = ctx.settings.Snapshot();
  for (int i = 0; i < state.range(0); ++i) {
    ctx.UsersTable.Append(Entry(i, static_cast<std::size_t>(state.range(1))));
    KeepUserListBounded(ctx.UsersTable, settings, "10.1.2.3", false);
  }
  auto client = Connect(ctx);
  std::size_t bytes = 0;
  int i = 0;
  for (auto _ : state) {
    const std::string line =
        "112 bench" + std::to_string(i++) + "|f1|f2|f3|f4|cid|0|0|f8|f9|f10|0|0|f13|f14|0|";
    ReadCommand(ctx, *client->conn, client->record, line);
    bytes = client->Drain();
  }
  std::lock_guard lock(ctx.UsersTable.mutex);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["entries_kept"] = static_cast<double>(ctx.UsersTable.OfflineEntriesLocked());
}
BENCHMARK(BM_LoginAtTheOfflineCap)
    ->Args({20'000, 8})
    ->Args({40'000, 100})
    ->Unit(benchmark::kMillisecond);

// One departure at the cap: the new entry in, the oldest out.
void BM_DepartureAtTheOfflineCap(benchmark::State& state) {
  Scratch dir;
  ServerContext ctx(dir.path(), dir.config());
  const SettingsSnapshot settings = ctx.settings.Snapshot();
  std::vector<std::unique_ptr<Client>> online;
  for (int i = 0; i < 1000; ++i) online.push_back(Connect(ctx, "on" + std::to_string(i)));
  int i = 0;
  for (; i < 20'000; ++i) ctx.UsersTable.Append(Entry(i, 8));
  for (auto _ : state) {
    ctx.UsersTable.Append(Entry(i++, 8));
    KeepUserListBounded(ctx.UsersTable, settings, "10.1.2.3", false);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DepartureAtTheOfflineCap);

void RewriteInPlace(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  if (::write(fd, text.data(), text.size()) < 0) std::abort();
  ::close(fd);
}

// The first read after an edit waits until the reader has taken the new version in.
void BM_SettingReadRightAfterAnEdit(benchmark::State& state) {
  Scratch dir;
  Settings settings(dir.config());
  const std::string text = "[General]\nPort=1\n[Ban]\n1=*|10.0.0.7\n";
  RewriteInPlace(dir.config(), text);
  settings.Document();
  for (auto _ : state) {
    state.PauseTiming();
    RewriteInPlace(dir.config(), text);
    state.ResumeTiming();
    benchmark::DoNotOptimize(settings.Document());
  }
}
BENCHMARK(BM_SettingReadRightAfterAnEdit)->Unit(benchmark::kMillisecond)->Iterations(5);

// Reads while another thread rewrites the file in place without pause: each read waits at most
// for one pass of the reader.
void BM_SettingReadDuringARewriteLoop(benchmark::State& state) {
  Scratch dir;
  Settings settings(dir.config());
  const std::string text = "[General]\nPort=1\n[Ban]\n1=*|10.0.0.7\n";
  RewriteInPlace(dir.config(), text);
  settings.Document();
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    while (!stop.load()) {
      RewriteInPlace(dir.config(), text);
      ++writes;
    }
  });
  while (writes.load() < 100) std::this_thread::yield();
  const uint64_t keptBefore = Settings::LastGoodViewsKept();
  for (auto _ : state) benchmark::DoNotOptimize(settings.Document());
  stop = true;
  writer.join();
  state.counters["kept_last_good"] = static_cast<double>(Settings::LastGoodViewsKept() - keptBefore);
}
BENCHMARK(BM_SettingReadDuringARewriteLoop)->Unit(benchmark::kMillisecond)->Iterations(20);

// 325 to a listed channel of 1000 entries, all but one naming the same user.
void BM_ChannelLineToDuplicateEntries(benchmark::State& state) {
  Scratch dir;
  ServerContext ctx(dir.path(), dir.config());
  auto owner = Connect(ctx, "owner");
  auto victim = Connect(ctx, "victim");
  ReadCommand(ctx, *owner->conn, owner->record, "250 club|d|0|0|1");
  ReadCommand(ctx, *owner->conn, owner->record, "251 club|owner|||");
  for (int i = 0; i < 999; ++i) {
    ReadCommand(ctx, *owner->conn, owner->record, "251 club|victim|c" + std::to_string(i) + "||");
  }
  const std::string line = "325 club|" + std::string(16000, 'x');
  std::size_t bytes = 0;
  for (auto _ : state) {
    ReadCommand(ctx, *owner->conn, owner->record, line);
    bytes = victim->Drain();
  }
  state.counters["victim_bytes_per_line"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ChannelLineToDuplicateEntries)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvane
