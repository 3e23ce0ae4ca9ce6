// Settings from korvaneServer.conf. One reader thread notices each change of the file, reads and
// parses the new version once, and publishes it as an immutable snapshot; every other thread takes
// the version in force with one atomic load and never touches the file.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/mutex.h"
#include "config/ini_file.h"
#include "config/setting_table.h"
#include "config/settings_version.h"
#include "config/tuning.h"

namespace korvane {

// Directory part of argv[0]: text before the last '/', "/" when that is the first character, ""
// when there is none.
std::string AppDirFromArgv0(std::string_view argv0);
// AppDir + "/korvaneServer.conf"
std::string ConfigPathFor(std::string_view appDir);
// AppDir + "/ServerReport.txt"
std::string ReportPathFor(std::string_view appDir);
// A path from a setting: an absolute one as it is, a relative one taken from the directory of
// the configuration file.
std::string PathBesideConfig(std::string_view configPath, std::string_view path);

// One consistent view of the file: every setting read from it comes from the same version of the
// file. A command or a worker run takes one and reads everything from it. Cheap to copy.
class SettingsSnapshot {
 public:
  // Parses the document into a version of its own (tests, and the defaults of no file).
  explicit SettingsSnapshot(std::shared_ptr<const IniFile> document);
  explicit SettingsSnapshot(std::shared_ptr<const SettingsVersion> version)
      : version_(std::move(version)) {}

  const IniFile& document() const { return *version_->document; }
  const SettingsVersion& version() const { return *version_; }

  // [General] getters, each with the default of kSettingTable. Text settings present with an
  // empty value read as "".
  int32_t Port() const { return Number(SettingKey::kPort); }
  const std::string& ListeningInterface() const { return Text(SettingKey::kListeningInterface); }
  const std::string& DefaultTopic() const { return Text(SettingKey::kDefaultTopic); }
  const std::string& BanMessage() const { return Text(SettingKey::kBanMessage); }
  const std::string& BadNickMessage() const { return Text(SettingKey::kBadNickMessage); }
  const std::string& BadIPMessage() const { return Text(SettingKey::kBadIPMessage); }
  const std::string& VulgarWarningMessage() const {
    return Text(SettingKey::kVulgarWarningMessage);
  }
  bool EveryoneCanChangeTopic() const { return Flag(SettingKey::kEveryoneCanChangeTopic); }
  bool BlockVulgarWords() const { return Flag(SettingKey::kBlockVulgarWords); }
  bool NickFiltering() const { return Flag(SettingKey::kNickFiltering); }
  bool IPFiltering() const { return Flag(SettingKey::kIPFiltering); }
  bool SaveUsersListToFile() const { return Flag(SettingKey::kSaveUsersListToFile); }
  bool SaveTopicToFile() const { return Flag(SettingKey::kSaveTopicToFile); }
  LogLevel LogLevelSetting() const { return version_->logLevel; }
  // The operator's window: "address:port" or "" for none, and the token file as written.
  const std::string& AdminListen() const { return Text(SettingKey::kAdminListen); }
  const std::string& AdminTokenFile() const { return Text(SettingKey::kAdminTokenFile); }
  // Service: the notice every user gets at the stop ("" for none), and delivery at login.
  const std::string& ShutdownMessage() const { return Text(SettingKey::kShutdownMessage); }
  bool DeliverOnLogin() const { return Flag(SettingKey::kDeliverOnLogin); }

  // Limits; 0 or less turns each one off.
  int32_t LoginTimeout() const { return Number(SettingKey::kLoginTimeout); }
  int32_t MaxConnectionsPerAddress() const { return Number(SettingKey::kMaxConnectionsPerAddress); }
  bool ExemptLoopback() const { return Flag(SettingKey::kExemptLoopback); }  // 127.x.x.x
  int32_t CommandRate() const { return Number(SettingKey::kCommandRate); }  // per second
  int32_t CommandBurst() const { return Number(SettingKey::kCommandBurst); }
  int32_t MaxQueuedOutput() const { return Number(SettingKey::kMaxQueuedOutput); }  // MiB

  // Stored messages.
  const std::string& StoredMessagesFile() const { return Text(SettingKey::kStoredMessagesFile); }
  int32_t MaxStoredMessagesPerSender() const {  // 0 or less: no cap
    return Number(SettingKey::kMaxStoredMessagesPerSender);
  }
  int32_t MaxStoredMessages() const { return Number(SettingKey::kMaxStoredMessages); }
  int32_t MaxStoredMessagesPerAddress() const {
    return Number(SettingKey::kMaxStoredMessagesPerAddress);
  }

  // Caps on what the server keeps for its users; 0 or less turns each one off (kNoLimit).
  static constexpr std::size_t kNoLimit = SIZE_MAX;
  std::size_t MaxOfflineEntries() const { return Limit(SettingKey::kMaxOfflineEntries); }
  std::size_t MaxChannelEntries() const { return Limit(SettingKey::kMaxChannelEntries); }
  std::size_t MaxChannels() const { return Limit(SettingKey::kMaxChannels); }
  // Shares of the caps above for one address ([Exempt] and ExemptLoopback as for connections).
  std::size_t MaxChannelEntriesPerAddress() const {
    return Limit(SettingKey::kMaxChannelEntriesPerAddress);
  }
  std::size_t MaxChannelsPerAddress() const { return Limit(SettingKey::kMaxChannelsPerAddress); }

  // Any [General] setting as --check-config shows it: a number (a boolean as 0 or 1) in decimal,
  // a text as it is.
  std::string Shown(SettingKey key) const;

  // List sections, in the order of their lines.
  const std::vector<TAccessUsers>& BanList() const { return version_->ban; }
  const std::vector<TAccessUsers>& TopicList() const { return version_->topic; }
  const std::vector<TAccessUsers>& NickAllowList() const { return version_->nickAllow; }
  const std::vector<std::string>& IPAllowList() const { return version_->ipAllow; }
  const std::vector<std::string>& VulgarWords() const { return version_->vulgarWords; }
  // [Exempt]: addresses not limited per address.
  const std::vector<std::string>& ExemptList() const { return version_->exempt; }

 private:
  int32_t Number(SettingKey key) const { return version_->numbers[static_cast<std::size_t>(key)]; }
  bool Flag(SettingKey key) const { return Number(key) != 0; }
  const std::string& Text(SettingKey key) const {
    return version_->texts[static_cast<std::size_t>(key)];
  }
  std::size_t Limit(SettingKey key) const {
    const int32_t value = Number(key);
    return value <= 0 ? kNoLimit : static_cast<std::size_t>(value);
  }

  std::shared_ptr<const SettingsVersion> version_;
};

// The configuration file and its one reader.
//
// With change notices (inotify on the file and on its directory, and on the directory of a
// symlink's target), a new version is taken only once its writer has closed the file or renamed it
// into place: a file that is open for writing is never read as the settings, however long its
// writer pauses. A removed file gives the defaults once it has stayed away for
// config_tuning::kMissingQuiet. A version that cannot be read, or that changed while it was read,
// leaves the last good one in force (logged).
//
// Without change notices (the fallback), each read is used only when it is whole: the file kept
// one identity (device, inode, size, mtime and ctime in ns) from before the open until after the
// read, and has not been changed for kQuiet; an empty file replaces a non-empty view only once it
// has settled (config_tuning::kSettledNs); when no quiet read comes within kSettleLimit, the last
// good view stays in force.
//
// Threads: Current() and UpToDate() never wait and never touch the file, so an event loop may call
// them. Snapshot() and the getters may wait for the reader, up to a bound; they are for start-up,
// the workers and tests.
class Settings {
 public:
  static constexpr std::chrono::milliseconds kQuiet = config_tuning::kQuiet;
  static constexpr std::chrono::milliseconds kSettleLimit = config_tuning::kSettleLimit;

  // Reads the file once (a file that cannot be read is remembered, not thrown) and starts the
  // reader; without changeNotices (or when the system gives none) it keeps to the settle rules.
  explicit Settings(std::string configPath, bool changeNotices = true);
  ~Settings();
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  const std::string& path() const { return path_; }

  // The version in force: one atomic load. Throws std::runtime_error when there has never been a
  // good one (the file could not be read from the start).
  SettingsSnapshot Current() const;
  // True when no change of the file that the reader has been told of is still to be taken, so
  // Current() holds every edit completed before this call. Never waits: one poll of the change
  // notices. Always false without change notices (only the reader may look at the file).
  bool UpToDate() const;
  // Calls `ready` on the reader's thread once every change told of before this call is taken (a
  // pass of the reader: the read and parse of a new version, or a removed file's quiet time).
  // Dropped unrun when the reader stops.
  // With a key (a connection, say), the key is marked released before `ready` runs: see Released.
  void WhenUpToDate(std::function<void()> ready, const void* key = nullptr) const;
  // True once for a key whose callback has run: what it waited for is taken in (and later changes
  // came after it), so it need not wait again. Ask at every check for the key, so that the mark
  // goes with the line it was for; one atomic load while nothing is released.
  bool Released(const void* key) const;
  // Current() once it is up to date; may wait for the reader, at most
  // config_tuning::kPublishWaitLimit.
  SettingsSnapshot Snapshot() const;
  std::shared_ptr<const IniFile> Document() const;

  int32_t Port() const { return Snapshot().Port(); }
  std::string ListeningInterface() const { return Snapshot().ListeningInterface(); }
  std::string DefaultTopic() const { return Snapshot().DefaultTopic(); }
  std::string BanMessage() const { return Snapshot().BanMessage(); }
  std::string BadNickMessage() const { return Snapshot().BadNickMessage(); }
  std::string BadIPMessage() const { return Snapshot().BadIPMessage(); }
  std::string VulgarWarningMessage() const { return Snapshot().VulgarWarningMessage(); }
  bool EveryoneCanChangeTopic() const { return Snapshot().EveryoneCanChangeTopic(); }
  bool BlockVulgarWords() const { return Snapshot().BlockVulgarWords(); }
  bool NickFiltering() const { return Snapshot().NickFiltering(); }
  bool IPFiltering() const { return Snapshot().IPFiltering(); }
  bool SaveUsersListToFile() const { return Snapshot().SaveUsersListToFile(); }
  bool SaveTopicToFile() const { return Snapshot().SaveTopicToFile(); }
  std::string StoredMessagesFile() const { return Snapshot().StoredMessagesFile(); }
  std::vector<TAccessUsers> BanList() const { return Snapshot().BanList(); }
  std::vector<TAccessUsers> TopicList() const { return Snapshot().TopicList(); }
  std::vector<TAccessUsers> NickAllowList() const { return Snapshot().NickAllowList(); }
  std::vector<std::string> IPAllowList() const { return Snapshot().IPAllowList(); }
  std::vector<std::string> VulgarWords() const { return Snapshot().VulgarWords(); }

  // From now on every version of the file read here is checked once: its warnings are logged
  // (once per distinct problem and version of the file), a read that fails is logged, and its
  // LogLevel setting is applied. Checks the version in force now at once.
  void LogProblems();

  // Called on the reader's thread with every version that comes into force from now on (not the
  // one in force now). Replaces the one set before; set it before the server serves.
  void OnNewVersion(std::function<void(const SettingsSnapshot&)> listener);

  // Ends the reader: no later edit is taken, and callbacks still waiting are dropped. Current()
  // goes on giving the last version. Called before the event loops go, since a callback may
  // resume a connection of theirs.
  void Stop();

  // Whether the change notices are in use (otherwise the reader polls, with the settle rules).
  bool Watching() const { return notifyFd_ >= 0; }

  // Number rule for a setting value: decimal, "$"/"0x"/"0X" hex, sign; out of int32 -> nullopt.
  static std::optional<int32_t> ParseNumber(std::string_view text);

  // Times a read kept the last good view in force, since the process started (all instances).
  static uint64_t LastGoodViewsKept();

 private:
  struct Published {
    std::shared_ptr<const SettingsVersion> version;  // null when there was never a good one
    std::string error;                               // why, then
  };
  // The last good view (the reader's own), held by value.
  struct Cache {
    bool exists = false;
    struct stat identity {};  // the file's, or its directory's when it is missing
    std::shared_ptr<const SettingsVersion> version;
    std::shared_ptr<const std::string> content;  // the bytes it was parsed from
    // Settled when read: the same identity now means the same bytes, so no re-read is needed.
    bool verified = false;
    bool empty = true;  // no bytes, or no file
  };
  struct Attempt;

  // --- the reader's own (the constructor's before the thread starts) ---
  Attempt ReadOnce() const;
  // A whole read (or a missing file) becomes the version in force.
  void Accept(Attempt& attempt, int64_t readStartNs);
  // The last good view stays; published as a failure when there is none.
  void KeepLastGood(const std::string& why);
  void Publish(std::shared_ptr<const SettingsVersion> version, std::string error = {});
  // The settle rules, for the first read and without change notices.
  void ReadSettled();
  void SetUpWatches();
  void WatchFile();
  // Reads the queued change notices into the state below; false when there were none.
  bool DrainNotices();
  // Reads what the notices told of, by the rules above.
  void TakeChanges();
  void Run();
  void Pass();
  bool NoticesQueued() const;
  uint64_t Tickets() const;
  // Runs the callbacks that asked before ticket `before`.
  void RunWaiters(uint64_t before);

  std::string path_;
  std::string dir_, name_;  // of path_
  std::optional<Cache> cache_;
  std::chrono::steady_clock::time_point unsettledUntil_{};
  int notifyFd_ = -1;  // inotify, -1 without change notices
  int wakeFd_ = -1;    // eventfd: a waiter, or the stop
  int dirWd_ = -1, fileWd_ = -1, targetDirWd_ = -1;
  std::string targetDir_, targetName_;  // a symlink's target, when elsewhere
  bool writing_ = false;                // written to since its writer last closed it
  bool changed_ = false;                // a complete change not yet taken
  bool overflowed_ = false;             // notices were lost: read by the settle rules
  uint64_t modifications_ = 0;          // writes seen, to tell a read that raced one
  std::optional<std::chrono::steady_clock::time_point> missingSince_;
  std::optional<std::chrono::steady_clock::time_point> emptyCheck_;  // an emptied file, again
  std::chrono::steady_clock::time_point nextPoll_{};

  std::atomic<std::shared_ptr<const Published>> current_;
  std::atomic<std::shared_ptr<const std::function<void(const SettingsSnapshot&)>>> listener_;
  // True from before the reader drains the notices until it has taken what they told of.
  std::atomic<bool> busy_{false};
  std::atomic<bool> stop_{false};
  mutable Mutex waitMutex_;  // leaf lock: the callbacks run outside it
  struct Waiter {
    uint64_t ticket;
    const void* key;
    std::function<void()> ready;
  };
  mutable std::vector<Waiter> waiters_ GUARDED_BY(waitMutex_);
  mutable std::unordered_set<const void*> released_ GUARDED_BY(waitMutex_);
  mutable std::atomic<std::size_t> releasedCount_{0};  // released_.size(), read without the lock
  mutable uint64_t nextTicket_ GUARDED_BY(waitMutex_) = 0;
  std::thread reader_;

  // The check of a version taken in, once it is in force.
  std::shared_ptr<const std::string> unchecked_;
  void CheckPending();
  void CheckVersion(const struct stat& identity, std::string_view text);
  void ReadFailed(const std::string& error);
  std::atomic<bool> logProblems_{false};
  Mutex problemsMutex_;  // leaf lock, apart from waitMutex_
  struct stat checkedIdentity_ GUARDED_BY(problemsMutex_) {};
  bool checkedAny_ GUARDED_BY(problemsMutex_) = false;
  // Problems logged for checkedIdentity_.
  std::set<std::string> logged_ GUARDED_BY(problemsMutex_);
  std::string lastReadError_ GUARDED_BY(problemsMutex_);
};

}  // namespace korvane
