/*
 * Runs the operator's side of a live server: an optional HTTP listener and one ticker thread that
 * works with or without it. The constructor builds the token file, the API object and the listener
 * in that order, since each is handed to the next, and starts the ticker last. Each tick feeds the
 * heartbeats to the health tracker, which the API reads too. With a listener it also ends late
 * requests and adds history readings, and with a watchdog it pings systemd while nothing is stuck.
 */
#include "admin/admin_server.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stop_token>

#include "admin/http_listener.h"
#include "common/log.h"

namespace korvane::admin {

namespace {

constexpr std::chrono::milliseconds kTick{1000};

// Leaves out the entries labelled skip: accepted 5, banned 2 and full 1 with "accepted" skipped
// gives 3.
uint64_t SumOf(const std::vector<LabelledCount>& counts, std::string_view skip = {}) {
  uint64_t total = 0;
  for (const LabelledCount& c : counts) {
    if (c.label != skip) total += c.value;
  }
  return total;
}

uint64_t ValueOf(const std::vector<LabelledCount>& counts, std::string_view label) {
  for (const LabelledCount& c : counts) {
    if (c.label == label) return c.value;
  }
  return 0;
}

}  // namespace

// Both variables must fit: a WATCHDOG_PID naming another process turns the watchdog off, and so
// does an interval that is zero or has trailing text, such as "30s".
std::optional<std::chrono::microseconds> WatchdogFromEnvironment() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr) return std::nullopt;
  if (const char* pid = std::getenv("WATCHDOG_PID")) {
    if (std::strtoll(pid, nullptr, 10) != static_cast<long long>(::getpid())) return std::nullopt;
  }
  char* end = nullptr;
  const unsigned long long value = std::strtoull(usec, &end, 10);
  if (end == usec || *end != '\0' || value == 0) return std::nullopt;
  return std::chrono::microseconds(value);
}

std::string DefaultUiDir() {
  char path[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  std::string exe(path, static_cast<std::size_t>(n));
  const auto slash = exe.rfind('/');
  return (slash == std::string::npos ? std::string(".") : exe.substr(0, slash)) + "/admin-ui";
}

AdminServer::AdminServer(AdminView& view, const AdminSettings& settings, AdminRuntime runtime)
    : view_(view), runtime_(std::move(runtime)) {
  if (!settings.tokenFile.empty()) token_ = std::make_unique<TokenFile>(settings.tokenFile);
  api_ = std::make_unique<AdminApi>(view_, token_.get(), history_, health_, runtime_.version,
                                    runtime_.uiDir);
  if (!settings.listen.empty()) {
    if (!settings.problem.empty()) throw std::runtime_error(settings.problem);
    listener_ = std::make_unique<HttpListener>(*api_, settings.address, settings.port);
    Log(LogLevel::kInfo, "admin listener on " + settings.address + ":" +
                             std::to_string(listener_->BoundPort()) +
                             (token_ ? ", token file " + settings.tokenFile
                                     : std::string(", no token file: /v1/ is refused")));
  }
  // Started last, because Tick uses the listener and the health tracker from its first round.
  ticker_ = std::jthread([this](std::stop_token stop) { Tick(stop); });
}

AdminServer::~AdminServer() {
  // The ticker uses the listener: it ends first.
  ticker_.request_stop();
  if (ticker_.joinable()) ticker_.join();
  listener_.reset();
}

int AdminServer::BoundPort() const { return listener_ ? listener_->BoundPort() : 0; }

void AdminServer::Tick(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds tick = kTick;
  if (runtime_.watchdog) {
    // A quarter of the interval leaves several ticks before each deadline, capped at one second
    // and never under 10 ms. An interval of 2 s ticks every 500 ms, 30 s every second, and 20 ms
    // every 10 ms.
    tick = std::min(tick, std::chrono::duration_cast<std::chrono::milliseconds>(*runtime_.watchdog / 4));
    tick = std::max(tick, std::chrono::milliseconds(10));
  }
  auto nextHistory = Clock::now();
  auto nextWatchdog = Clock::now();
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    const auto now = Clock::now();
    try {
      health_.Observe(view_.Beats(), now);
      if (listener_) {
        listener_->EndLateRequests();
        if (now >= nextHistory) {
          nextHistory = now + kHistoryInterval;
          const Counts c = view_.ReadCounts();
          HistoryReading r;
          r.unixSeconds = static_cast<int64_t>(std::time(nullptr));
          r.at = now;
          r.connections = c.connections;
          r.usersOnline = c.usersOnline;
          r.linesSent = c.linesSent;
          r.commands = SumOf(c.commands);
          r.loginsAccepted = ValueOf(c.logins, "accepted");
          // Every result but "accepted" counts as a refusal, so a new refusal label needs no
          // change here.
          r.loginsRefused = SumOf(c.logins, "accepted");
          r.limitEvents = SumOf(c.limitEvents);
          history_.Add(r);
        }
      }
      if (runtime_.watchdog && now >= nextWatchdog) {
        // Only while every loop and worker comes round: a stuck one stops the pings, and systemd
        // restarts the server.
        if (!health_.Stuck(now)) {
          view_.NotifyServiceManager("WATCHDOG=1");
          // Moved only after a ping, so while something is stuck each tick checks again and the
          // first healthy one pings at once.
          nextWatchdog = now + *runtime_.watchdog / 2;
        }
      }
    } catch (const std::exception& e) {
      // An exception escaping the thread would end the process, so a failed round is logged and
      // the next one tries again.
      LogCaughtError("admin ticker", e.what());
    }
    std::unique_lock lock(mutex);
    // The predicate is always false, so only the timeout or a stop request ends the wait. The
    // local mutex guards no data; the wait just needs a lock.
    wake.wait_for(lock, stop, tick, [] { return false; });
  }
}

}  // namespace korvane::admin
