#include "stored/workers.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

#include "config/access_rules.h"
#include "server/commands.h"
#include "server/connection.h"
#include "server/server_context.h"
#include "users/status.h"

namespace korvane {

namespace {

constexpr double kMinuteSeconds = 60;
constexpr std::chrono::milliseconds kStartPause{10};
constexpr std::string_view kKeepAliveLine = "000\r\n";

// A fault while writing to or closing one connection must not cost the others their run.
template <typename Fn>
void ForConnection(Connection& conn, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception&) {
    conn.Disconnect();
  }
}

// "028 <Sender> <Text>\r\n"
std::string DeliveryLine(const TStoredMessages& message) {
  std::string line = "028 ";
  line.append(message.Sender.view()).append(" ").append(message.Text.view()).append("\r\n");
  return line;
}

// Hands the message to the record nearest the end of the table with the recipient's nick, a
// connection and a status other than 3. A connection that has not logged in (empty nick) is never
// a recipient, not even of a message for an empty nick. True when the connection took the line.
bool HandOver(ServerContext& ctx, const TStoredMessages& message) {
  auto lock = ctx.UsersTable.Acquire();
  const auto& records = ctx.UsersTable.RecordsLocked();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const TUsersHistory& record = **it;
    if (record.Status.load() == 3 || record.Nick.empty() ||
        !(record.Nick == message.Recipient.view())) {
      continue;
    }
    auto conn = record.LiveConnection();
    if (!conn) continue;
    bool taken = false;
    ForConnection(*conn, [&] { taken = conn->Write(DeliveryLine(message)); });
    return taken;
  }
  return false;
}

}  // namespace

TDateTime ServerWorkerClock::Now() { return ctx_.now(); }

void ServerWorkerClock::SleepFor(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wakeup;
  std::unique_lock lock(mutex);
  wakeup.wait_for(lock, stop, duration, [] { return false; });
}

void PingRun(ServerContext& ctx) {
  auto lock = ctx.UsersTable.Acquire();
  const auto& records = ctx.UsersTable.RecordsLocked();
  // Nothing here adds or removes records while the lock is held (a closed connection's own
  // thread waits for it), so the indices stay valid.
  for (std::size_t i = records.size(); i-- > 0;) {
    TUsersHistory& record = *records[i];
    auto conn = record.LiveConnection();
    if (!conn) {
      SetStatus(ctx, record, 4);
      continue;
    }
    ForConnection(*conn, [&] { conn->Write(kKeepAliveLine); });
    if (!IsBanned(ctx.settings,
                  {record.Nick.view(), record.ClientId.view(), record.PeerIP.view()})) {
      continue;
    }
    const std::string notice = NoticeLine("System", ctx.settings.BanMessage());
    ForConnection(*conn, [&] {
      conn->Write(notice);
      conn->Disconnect();
    });
  }
}

void DeliveryRun(ServerContext& ctx) {
  auto lock = ctx.storedMessages.Acquire();
  auto& messages = ctx.storedMessages.RecordsLocked();
  if (messages.empty()) return;
  const TDateTime now = ctx.now();
  for (std::size_t i = messages.size(); i-- > 0;) {
    const TStoredMessages& message = messages[i];
    const bool due = message.DeliverTime == 0 || message.DeliverTime <= now;
    if (due && HandOver(ctx, message)) {
      messages.erase(messages.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

void ExpiryRun(ServerContext& ctx) {
  auto lock = ctx.storedMessages.Acquire();
  auto& messages = ctx.storedMessages.RecordsLocked();
  if (messages.empty()) return;
  const TDateTime now = ctx.now();
  std::erase_if(messages, [now](const TStoredMessages& m) { return m.ExpireTime <= now; });
}

MinuteTicker::MinuteTicker(WorkerClock& clock, std::function<void()> run)
    : clock_(clock), run_(std::move(run)), nextRun_(AddSeconds(clock.Now(), kMinuteSeconds)) {}

bool MinuteTicker::Turn(TDateTime now) {
  bool ran = false;
  if (FormatTime(now) == FormatTime(nextRun_)) {
    try {
      run_();
    } catch (...) {
      // The run is over; the worker goes on and runs again at its next minute.
    }
    nextRun_ = AddSeconds(clock_.Now(), kMinuteSeconds);
    ran = true;
  }
  if (now > nextRun_) nextRun_ = AddSeconds(now, kMinuteSeconds);
  return ran;
}

void RunMinuteLoop(WorkerClock& clock, std::stop_token stop, std::function<void()> run) {
  MinuteTicker ticker(clock, std::move(run));
  while (!stop.stop_requested()) {
    try {
      ticker.Turn(clock.Now());
    } catch (...) {
      // A worker never ends on an error; the next turn tries again.
    }
    clock.SleepFor(kWorkerTurnPause, stop);
  }
}

Workers::Workers(ServerContext& ctx) : Workers(ctx, std::make_shared<ServerWorkerClock>(ctx)) {}

Workers::Workers(ServerContext& ctx, std::shared_ptr<WorkerClock> clock)
    : ctx_(ctx), clock_(std::move(clock)) {}

Workers::~Workers() { Stop(); }

void Workers::Start() {
  const std::array<std::function<void()>, 3> runs = {
      [this] { PingRun(ctx_); }, [this] { DeliveryRun(ctx_); }, [this] { ExpiryRun(ctx_); }};
  for (std::size_t i = 0; i < runs.size(); ++i) {
    threads_[i] = std::jthread([clock = clock_, run = runs[i]](std::stop_token stop) {
      RunMinuteLoop(*clock, stop, run);
    });
    std::this_thread::sleep_for(kStartPause);
  }
  // Channels never expire: this worker ends as soon as it starts.
  threads_[3] = std::jthread([] {});
  std::this_thread::sleep_for(kStartPause);
}

void Workers::Stop() {
  for (std::jthread& thread : threads_) {
    if (!thread.joinable()) continue;
    thread.request_stop();
    thread.join();
  }
}

}  // namespace korvane
