// The chat server as the operator's window sees it: counts, the users table a page at a time,
// the channels, the stored queue, and the operator's kick, notice and sweep. Each read takes one
// area's lock shared (or briefly) and copies what it needs; every line is written after the lock
// is released.
#include "app/admin_view.h"

#include <array>
#include <cmath>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "admin/admin_server.h"
#include "admin/admin_settings.h"
#include "admin/admin_view.h"
#include "app/chat_server.h"
#include "app/command_table.h"
#include "app/service_notify.h"
#include "app/tuning.h"
#include "common/limit_event.h"
#include "common/log.h"
#include "common/table_mutex.h"
#include "common/thread_counts.h"
#include "config/access_rules.h"
#include "config/config_check.h"
#include "stored/stored_writer.h"
#include "users/login.h"
#include "users/login_counts.h"
#include "users/user_lines.h"

#ifndef KORVANE_VERSION
#define KORVANE_VERSION "unknown"
#endif

namespace korvane {

namespace {

using admin::LabelledCount;

// A record's local date-time as ISO 8601 in UTC; "" for no time.
std::string IsoUtc(TDateTime value) {
  if (value == 0) return {};
  const DateTimeParts p = DecodeDateTime(value);
  // The local fields read as UTC, less the zone's offset at about that moment (off by the shift
  // only within hours of a clock change). Not mktime: it reads the zone again at every call,
  // behind a lock of the C library's that the race checker cannot see.
  const double days = EncodeDateTime(p.year, p.month, p.day, p.hour, p.minute, p.second) -
                      EncodeDateTime(1970, 1, 1, 0, 0, 0);
  // Example for a zone two hours ahead: local noon gives the t of 12:00 UTC, tm_gmtoff is 7200,
  // and the result reads 10:00:00Z. Rounding matters because a fraction of a day is rarely exact
  // in a double, and cutting it off could lose a second.
  time_t t = static_cast<time_t>(std::llround(days * kSecondsPerDay));
  std::tm local{};
  ::localtime_r(&t, &local);
  t -= local.tm_gmtoff;
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

// A record is in the table from the moment of connecting, with an empty nick until the login, so
// the nick has to be tested too. Sweep does without this test, as it also closes connections that
// have not logged in.
bool LoggedIn(const TUsersHistory& record) { return record.Online() && !record.Nick.empty(); }


// Keeps only references to the server and its context, so it must go before they do;
// ~TKorvaneSocket resets the window first. Calls come from the admin threads and may overlap, so
// the methods take the table locks themselves and the three request counters are atomic.
class ServerView : public admin::AdminView {
 public:
  explicit ServerView(TKorvaneSocket& server) : server_(server), ctx_(server.context()) {}

  // Not one consistent snapshot: the areas are read in turn, under their own locks or from running
  // counters, so related figures can differ by what happened in between.
  admin::Counts ReadCounts() override {
    admin::Counts c;
    c.connections = server_.tcp().ConnectionCount();
    {
      SharedTableLock lock(ctx_.UsersTable.mutex);
      for (const UserRef& record : ctx_.UsersTable.RecordsLocked()) {
        if (LoggedIn(*record)) ++c.usersOnline;
      }
    }
    // Has to come after the block above: OfflineEntries takes the same mutex exclusively and would
    // wait for ever on this thread's own shared lock.
    c.usersOffline = OfflineEntries();
    c.channels = ctx_.channels.Size();
    c.storedMessages = ctx_.storedMessages.Size();
    c.outputQueuedBytes = server_.limiter().queuedOutput().load(std::memory_order_relaxed);
    c.configWarnings = ConfigWarnings().size();

    c.connectionsAccepted = ThreadCounts::Sum(count_slot::kConnectionAccepted);
    const auto logins = LoginCounts();
    for (std::size_t i = 0; i < logins.size(); ++i) {
      c.logins.push_back({std::string(kLoginResultNames[i]), logins[i]});
    }
    std::array<uint64_t, count_slot::kCloseReasons> closed{};
    ThreadCounts::Sum(count_slot::kConnectionClosed, closed);
    // The order is fixed by CountClose, which adds to slot 0 for the client, 1 for the server, 2
    // for a ban and 3 for the stop.
    c.connectionsClosed = {{"client", closed[0]}, {"server", closed[1]}, {"ban", closed[2]},
                           {"stop", closed[3]}};
    c.adminActions = {{"kick", kicks_.load()}, {"notice", notices_.load()}, {"sweep", sweeps_.load()}};

    // Indexed by the command code itself, with one last slot for the lines counted as "other".
    std::vector<uint64_t> codes(count_slot::kOtherCommand + 1);
    ThreadCounts::Sum(count_slot::kCommand, codes);
    char label[4];
    for (int code = 0; code < 1000; ++code) {
      // A code in the command table gets a series even at 0, and the others are passed over, which
      // keeps the set of labels the same from scrape to scrape.
      if (FindCommand(code) == nullptr) continue;
      std::snprintf(label, sizeof label, "%03d", code);
      c.commands.push_back({label, codes[static_cast<std::size_t>(code)]});
    }
    c.commands.push_back({"other", codes[count_slot::kOtherCommand]});
    c.failedCommands = ThreadCounts::Sum(count_slot::kFailedCommand);
    // Counted by the loops (and whichever thread queues a line), summed here.
    c.linesSent = ThreadCounts::Sum(count_slot::kLinesSent);
    c.bytesSent = ThreadCounts::Sum(count_slot::kBytesSent);
    c.bytesReceived = ThreadCounts::Sum(count_slot::kBytesReceived);

    NetLimiter& limiter = server_.limiter();
    c.limitEvents = {
        {"LoginTimeout", limiter.Count(LimitKind::kLoginTimeout)},
        {"MaxConnectionsPerAddress", limiter.Count(LimitKind::kPerAddress)},
        {"CommandRate", limiter.Count(LimitKind::kCommandRate)},
        {"output_lag", limiter.Count(LimitKind::kOutputLag)},
        {"MaxQueuedOutput", limiter.Count(LimitKind::kOutputBudget)},
        {"output_cap", limiter.Count(LimitKind::kOutputCap)},
        {"line_length", limiter.Count(LimitKind::kLineLength)},
        {"MaxOfflineEntries", OfflineEntryLimitFirings()},
        {"MaxStoredMessagesPerSender", ctx_.storedMessages.RefusedForSender()},
        {"MaxStoredMessages", ctx_.storedMessages.RefusedForList()},
        {"MaxChannels", LimitFiredCount("MaxChannels")},
        {"MaxChannelEntries", LimitFiredCount("MaxChannelEntries")},
    };
    c.storedDelivered = ThreadCounts::Sum(count_slot::kStoredDelivered);
    c.storedExpired = ThreadCounts::Sum(count_slot::kStoredExpired);
    // The writer may be null; the "stored" series is then still written, at 0.
    const StoredWriter* writer = ctx_.storedMessages.writer();
    c.writeFailures = {{"report", ctx_.report.FailedWrites()},
                       {"stored", writer != nullptr ? writer->FailedCommits() : 0}};

    // The duration slots come first, then the sum in nanoseconds, then the number of samples. The
    // bucket counts are passed on as they are, each for its own range; RenderMetrics adds them up.
    std::vector<uint64_t> histogram(count_slot::kDurationBuckets + 2);
    ThreadCounts::Sum(count_slot::kDurationBucket, histogram);
    for (std::size_t i = 0; i < kCommandDurationBoundsNs.size(); ++i) {
      c.durationBounds.push_back(static_cast<double>(kCommandDurationBoundsNs[i]) / 1e9);
      c.durationBuckets.push_back(histogram[i]);
    }
    c.durationSum = static_cast<double>(histogram[count_slot::kDurationBuckets]) / 1e9;
    c.durationCount = histogram[count_slot::kDurationBuckets + 1];
    return c;
  }

  // Returns one page and the index to go on from; next stays empty at the end of the table. With
  // five records, of which 0, 1 and 3 match, max 2 and a higher scan limit, the first call returns
  // 0 and 1 with next 2; a call from 2 returns 3 and leaves next empty. The lock is released
  // between pages, so changes to the table can shift what an index points at.
  std::vector<admin::UserEntry> Users(bool offline, std::size_t from, std::size_t max,
                                      std::optional<std::size_t>& next) override {
    std::vector<admin::UserEntry> page;
    next.reset();
    SharedTableLock lock(ctx_.UsersTable.mutex);
    const auto& records = ctx_.UsersTable.RecordsLocked();
    std::size_t i = from;
    // Limits the records looked at, not just those returned: where few match, a page could
    // otherwise hold the lock for the whole table. A page can therefore be empty with next set,
    // and the caller has to go on until next is empty.
    const std::size_t scanEnd = std::min(records.size(), from + kAdminScanPerHold);
    for (; i < scanEnd && page.size() < max; ++i) {
      const TUsersHistory& r = *records[i];
      // The Live test leaves out a record that is not online while its connection still exists, so
      // such a user is not listed as offline.
      const bool entry = offline ? (!r.Online() && !r.Nick.empty() && !r.Peer.Live())
                                 : LoggedIn(r);
      if (!entry) continue;
      admin::UserEntry u;
      u.nick = r.Nick.str();
      u.address = r.PeerIP.str();
      if (offline) {
        u.disconnectedAt = IsoUtc(r.DisconnectTime);
      } else {
        u.clientId = r.ClientId.str();
        u.status = r.Status.load();
        u.statusMessage = r.StatusMessage.str();
        u.connectedAt = IsoUtc(r.ConnectTime);
      }
      page.push_back(std::move(u));
    }
    if (i < records.size()) next = i;
    return page;
  }

  std::size_t OfflineEntries() override {
    // The count is kept under the exclusive lock; reading it is one load.
    std::lock_guard lock(ctx_.UsersTable.mutex);
    return ctx_.UsersTable.OfflineEntriesLocked();
  }

  std::vector<admin::ChannelEntry> Channels() override {
    std::vector<admin::ChannelEntry> out;
    std::lock_guard lock(ctx_.channels.mutex);
    for (const auto& channel : ctx_.channels.ChannelsLocked()) {
      admin::ChannelEntry e;
      e.name = std::string(channel->Name.view());
      e.mode = channel->AccessMode;
      e.entries = channel->Members.size();
      // entries counts all members, online only those present, so online is never above entries.
      for (const TChannelUser& member : channel->Members) e.online += member.Present != 0 ? 1 : 0;
      out.push_back(std::move(e));
    }
    return out;
  }

  admin::StoredSummary Stored() override {
    struct PerRecipient {
      std::size_t count = 0;
      TDateTime nextDue = 0;
    };
    // Grouped in a map, so recipients come out in name order, whatever the order of the queue.
    std::map<std::string, PerRecipient> byRecipient;
    admin::StoredSummary summary;
    {
      std::lock_guard lock(ctx_.storedMessages.mutex);
      const auto& records = ctx_.storedMessages.RecordsLocked();
      summary.count = records.size();
      for (const auto& message : records) {
        PerRecipient& r = byRecipient[std::string(message.Recipient.view())];
        ++r.count;
        // Keeps the earliest due time. 0 means none on both sides, so it must not win as the
        // smallest: times 0, 9 and 5 give 5.
        if (message.DeliverTime != 0 && (r.nextDue == 0 || message.DeliverTime < r.nextDue)) {
          r.nextDue = message.DeliverTime;
        }
      }
    }
    for (const auto& [recipient, r] : byRecipient) {
      summary.recipients.push_back({recipient, r.count, IsoUtc(r.nextDue)});
    }
    return summary;
  }

  // Closes the live connections logged in under this nick and returns how many it found. The
  // shared pointers collected under the lock keep the connections alive once it is released, so
  // writing and closing do not hold up others who need the table.
  std::size_t Kick(const std::string& nick, const std::string& reason) override {
    std::vector<std::shared_ptr<Connection>> conns;
    {
      SharedTableLock lock(ctx_.UsersTable.mutex);
      for (const UserRef& record : ctx_.UsersTable.RecordsLocked()) {
        if (!LoggedIn(*record) || record->Nick.view() != nick) continue;
        if (auto conn = record->LiveConnection()) conns.push_back(std::move(conn));
      }
    }
    const std::string line = reason.empty() ? std::string() : NoticeLine(kSystemSender, reason);
    for (const auto& conn : conns) {
      // The reason has to be queued before Disconnect, or the user would be cut off without it.
      if (!line.empty()) conn->Write(line);
      conn->Disconnect();
    }
    // Counts the request, even one that found nobody.
    kicks_.fetch_add(1);
    if (!conns.empty()) {
      Log(LogLevel::kInfo, "admin: closed " + std::to_string(conns.size()) +
                               " connection(s) of " + nick.substr(0, 20));
    }
    return conns.size();
  }

  std::size_t Notice(const std::string& text) override {
    std::vector<std::shared_ptr<Connection>> conns;
    {
      SharedTableLock lock(ctx_.UsersTable.mutex);
      for (const UserRef& record : ctx_.UsersTable.RecordsLocked()) {
        if (!LoggedIn(*record)) continue;
        if (auto conn = record->LiveConnection()) conns.push_back(std::move(conn));
      }
    }
    notices_.fetch_add(1);
    const std::string line = NoticeLine(kSystemSender, text);
    std::size_t sent = 0;
    for (const auto& conn : conns) sent += conn->Write(line) ? 1 : 0;
    Log(LogLevel::kInfo, "admin: a server notice went to " + std::to_string(sent) + " user(s)");
    return sent;
  }

  std::size_t Sweep() override {
    // One snapshot for the whole pass, so that the records are all judged by the same ban rules.
    const SettingsSnapshot settings = ctx_.settings.Snapshot();
    std::vector<std::shared_ptr<Connection>> conns;
    {
      SharedTableLock lock(ctx_.UsersTable.mutex);
      for (const UserRef& record : ctx_.UsersTable.RecordsLocked()) {
        // No LoggedIn test here: a connection not yet logged in is checked too, with an empty
        // nick.
        auto conn = record->LiveConnection();
        if (!conn) continue;
        if (!IsBanned(settings, {record->Nick.view(), record->ClientId.view(), record->PeerIP.view()})) {
          continue;
        }
        Log(LogLevel::kInfo, "ban sweep: closed " +
                                 (record->Nick.empty() ? std::string("a connection not logged in")
                                                       : "the connection of " + record->Nick.str()) +
                                 " from " + record->PeerIP.str() + " (banned by [Ban])");
        conns.push_back(std::move(conn));
      }
    }
    if (!conns.empty()) {
      const std::string notice = NoticeLine(kSystemSender, settings.BanMessage());
      for (const auto& conn : conns) {
        conn->Write(notice);
        conn->Disconnect();
      }
    }
    sweeps_.fetch_add(1);
    return conns.size();
  }

  admin::ConfigReport Config() override {
    admin::ConfigReport report;
    const ConfigCheck check = CheckConfigFile(ctx_.settings.path());
    for (const SettingInForce& s : check.settings) {
      report.settings.push_back(
          {s.key, s.value, s.line == 0 ? std::string("default") : "line " + std::to_string(s.line)});
    }
    // Reuses the check above, so the settings and the warnings come from one reading of the file.
    report.warnings = ConfigWarnings(&check);
    return report;
  }

  // The last value of a beat is true for a worker that is not running, so one asleep between runs
  // can be told from one that is stuck; the loops pass false, as they are expected to keep
  // turning.
  std::vector<admin::Beat> Beats() override {
    std::vector<admin::Beat> beats;
    LoopGroup& loops = server_.tcp().loops();
    for (std::size_t i = 0; i < loops.size(); ++i) {
      beats.push_back({"event loop " + std::to_string(i), loops.loop(i).BusyNs(), false});
    }
    // In the order of workers().beat(i), with at least kTimedWorkers names.
    static constexpr const char* kWorkerNames[] = {"ping worker", "delivery worker", "expiry worker"};
    for (std::size_t i = 0; i < Workers::kTimedWorkers; ++i) {
      const Workers::Beat& beat = server_.workers().beat(i);
      beats.push_back({kWorkerNames[i], beat.turns.load(), !beat.running.load()});
    }
    return beats;
  }

  void NotifyServiceManager(const std::string& state) override {
    // The namespace is needed: the bare name would find this method, which would then call itself
    // for ever.
    korvane::NotifyServiceManager(state);
  }

  admin::AdminSettings AdminSettingsNow() {
    return admin::ReadAdminSettings(ctx_.settings.Snapshot(), ctx_.settings.path());
  }

 private:
  std::vector<std::string> ConfigWarnings(const ConfigCheck* given = nullptr) {
    ConfigCheck read;
    if (given == nullptr) {
      read = CheckConfigFile(ctx_.settings.path());
      given = &read;
    }
    std::vector<std::string> warnings;
    for (const ConfigProblem& p : given->problems) {
      warnings.push_back(FormatProblem(ctx_.settings.path(), p));
    }
    for (std::string& w : admin::AdminConfigWarnings(AdminSettingsNow())) warnings.push_back(std::move(w));
    return warnings;
  }

  TKorvaneSocket& server_;
  ServerContext& ctx_;
  // The operator's requests (admin threads only).
  std::atomic<uint64_t> kicks_{0};
  std::atomic<uint64_t> notices_{0};
  std::atomic<uint64_t> sweeps_{0};
};

class Window : public AdminWindow {
 public:
  Window(TKorvaneSocket& server, const admin::AdminSettings& settings,
         std::optional<std::chrono::microseconds> watchdog)
      : view_(server),
        admin_(view_, settings, admin::AdminRuntime{KORVANE_VERSION, admin::DefaultUiDir(), watchdog}) {}
  int BoundPort() const override { return admin_.BoundPort(); }

 private:
  // Declared before admin_, which is handed view_ in its constructor: view_ is built first and
  // destroyed last, so the admin server does not outlive its view.
  ServerView view_;
  admin::AdminServer admin_;
};

}  // namespace

std::unique_ptr<AdminWindow> StartAdminWindow(TKorvaneSocket& server) {
  ServerContext& ctx = server.context();
  // Read once, at start-up, like Port.
  const admin::AdminSettings settings =
      admin::ReadAdminSettings(ctx.settings.Snapshot(), ctx.settings.path());
  const auto watchdog = admin::WatchdogFromEnvironment();
  // Either reason is enough: with a watchdog and no listen address the window is still built.
  if (settings.listen.empty() && !watchdog) return nullptr;
  return std::make_unique<Window>(server, settings, watchdog);
}

}  // namespace korvane
