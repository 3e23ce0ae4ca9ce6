// What the operator's window sees of the server: one narrow interface that the application
// implements (app/chat_admin_view.cpp), so this folder knows nothing of the areas' types and locks.
// Every call comes from an admin thread; an implementation takes the areas' locks only for short
// reads and never waits on a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvane::admin {

// One labelled count; a series may have several.
struct LabelledCount {
  std::string label;
  uint64_t value = 0;
};

// What /metrics and the history show, read in one go. Counters only grow while the process lives.
struct Counts {
  // gauges
  uint64_t connections = 0;
  uint64_t usersOnline = 0;
  uint64_t usersOffline = 0;
  uint64_t channels = 0;
  uint64_t storedMessages = 0;
  uint64_t outputQueuedBytes = 0;
  uint64_t configWarnings = 0;
  // counters
  uint64_t connectionsAccepted = 0;
  std::vector<LabelledCount> connectionsClosed;  // by reason
  std::vector<LabelledCount> logins;             // by result
  std::vector<LabelledCount> commands;           // by code, and "other"
  uint64_t failedCommands = 0;
  uint64_t linesSent = 0;
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  std::vector<LabelledCount> limitEvents;  // by limit
  uint64_t storedDelivered = 0;
  uint64_t storedExpired = 0;
  std::vector<LabelledCount> writeFailures;  // by file
  std::vector<LabelledCount> adminActions;   // kick, notice, sweep: the operator's requests
  // The command-time histogram: upper bounds in seconds, counts per bucket (not cumulative), the
  // sum in seconds and the count.
  std::vector<double> durationBounds;
  std::vector<uint64_t> durationBuckets;
  double durationSum = 0;
  uint64_t durationCount = 0;
};

// One online user, or one offline entry (connectedAt empty then).
struct UserEntry {
  std::string nick;
  std::string address;
  std::string clientId;
  int32_t status = 0;
  std::string statusMessage;
  std::string connectedAt;     // ISO 8601, UTC
  std::string disconnectedAt;  // ISO 8601, UTC; offline entries
};

struct ChannelEntry {
  std::string name;
  int mode = 0;  // the channel's access mode (0 open)
  std::size_t entries = 0;
  std::size_t online = 0;
};

struct StoredRecipient {
  std::string recipient;
  std::size_t count = 0;
  std::string nextDue;  // ISO 8601, UTC; empty when none is due at a set time
};

struct StoredSummary {
  std::size_t count = 0;
  std::vector<StoredRecipient> recipients;
};

// A loop or a worker: `turns` changes each time it comes round; `waiting` while it sleeps between
// runs (a worker between its minutes), which is healthy however long it lasts.
struct Beat {
  std::string name;
  uint64_t turns = 0;
  bool waiting = false;
};

struct ConfigSetting {
  std::string key;
  std::string value;
  std::string source;  // "default", or "line N"
};

struct ConfigReport {
  std::vector<ConfigSetting> settings;
  std::vector<std::string> warnings;
};

class AdminView {
 public:
  virtual ~AdminView() = default;

  virtual Counts ReadCounts() = 0;
  // The online users (or offline entries) from `from` on, at most `max` of them, in table order;
  // `next` gets where the next page starts, or nullopt at the end. A page is read in one short
  // hold of the users table.
  virtual std::vector<UserEntry> Users(bool offline, std::size_t from, std::size_t max,
                                       std::optional<std::size_t>& next) = 0;
  virtual std::size_t OfflineEntries() = 0;
  virtual std::vector<ChannelEntry> Channels() = 0;
  virtual StoredSummary Stored() = 0;
  // Closes every connection logged in with the nick; with a reason the user first gets
  // "128 System <reason>". How many were closed.
  virtual std::size_t Kick(const std::string& nick, const std::string& reason) = 0;
  // "128 System <text>" to every logged-in user; how many got it.
  virtual std::size_t Notice(const std::string& text) = 0;
  // The ban rule applied to everybody connected now, as the minute's sweep does; how many closed.
  virtual std::size_t Sweep() = 0;
  virtual ConfigReport Config() = 0;
  virtual std::vector<Beat> Beats() = 0;
  // Tells the service manager (systemd's notify socket) a state such as "WATCHDOG=1".
  virtual void NotifyServiceManager(const std::string& state) = 0;
};

}  // namespace korvane::admin
