// Settings from korvaneServer.conf. Every snapshot sees the file as it is now: the parsed document
// is cached and re-validated against the file's identity (device, inode, size, mtime and ctime in
// ns) at every snapshot.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/mutex.h"
#include "config/ini_file.h"
#include "config/setting_table.h"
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

// One [Ban], [Topic] or [NickAllow] entry.
struct TAccessUsers {
  std::string Nick;             // key, [NickAllow] only
  std::string ClientIdPattern;  // value before the first '|'
  std::string IPPattern;        // value after the first '|', cut to 255
};

// One consistent view of the file: every setting read from it comes from the same version of the
// file. A command or a worker run takes one and reads everything from it.
class SettingsSnapshot {
 public:
  explicit SettingsSnapshot(std::shared_ptr<const IniFile> document)
      : document_(std::move(document)) {}

  const IniFile& document() const { return *document_; }

  // [General] getters, each with the default of kSettingTable. Text settings present with an
  // empty value read as "".
  int32_t Port() const;
  std::string ListeningInterface() const;
  std::string DefaultTopic() const;
  std::string BanMessage() const;
  std::string BadNickMessage() const;
  std::string BadIPMessage() const;
  std::string VulgarWarningMessage() const;
  bool EveryoneCanChangeTopic() const;
  bool BlockVulgarWords() const;
  bool NickFiltering() const;
  bool IPFiltering() const;
  bool SaveUsersListToFile() const;
  bool SaveTopicToFile() const;
  LogLevel LogLevelSetting() const;

  // Limits; 0 or less turns each one off.
  int32_t LoginTimeout() const;
  int32_t MaxConnectionsPerAddress() const;
  bool ExemptLoopback() const;  // this host's 127.x.x.x is not limited
  int32_t CommandRate() const;  // line costs a second per connection
  int32_t CommandBurst() const;
  int32_t MaxQueuedOutput() const;  // MiB for all connections

  // Stored messages.
  std::string StoredMessagesFile() const;  // "": memory only (start-up only)
  int32_t MaxStoredMessagesPerSender() const;  // 0 or less: no cap
  int32_t MaxStoredMessages() const;           // 0 or less: no cap

  // Caps on what the server keeps for its users; 0 or less turns each one off (kNoLimit).
  static constexpr std::size_t kNoLimit = SIZE_MAX;
  std::size_t MaxOfflineEntries() const;
  std::size_t MaxChannelEntries() const;  // per channel
  std::size_t MaxChannels() const;

  // List sections.
  std::vector<TAccessUsers> BanList() const;
  std::vector<TAccessUsers> TopicList() const;
  std::vector<TAccessUsers> NickAllowList() const;
  std::vector<std::string> IPAllowList() const;
  std::vector<std::string> VulgarWords() const;
  std::vector<std::string> ExemptList() const;  // [Exempt]: addresses not limited per address

 private:
  // The value in force, or the table's default.
  std::string Text(SettingKey key) const;
  int32_t Number(SettingKey key) const;
  bool Boolean(SettingKey key) const;
  std::size_t Limit(SettingKey key) const;
  std::vector<TAccessUsers> AccessList(std::string_view section, bool keyIsNick) const;

  std::shared_ptr<const IniFile> document_;
};

// The configuration file. Each Snapshot sees the file as it is now; the getters here each take a
// snapshot of their own, for start-up and tests.
//
// A read is used only when it is whole: the file kept one identity from before the open until
// after the read, and has not been changed for kQuiet (a reader that finds it changed more recently
// waits until it has been quiet that long and checks again). A file written in place (truncated,
// then written) is empty or partial for a moment, and such a moment is exactly a change that is
// not yet quiet. Truncation is where a writer's stall shows longest, so an empty file replaces a
// non-empty view only once it has settled (config_tuning::kSettledNs). A missing file replaces an
// existing one only once it has stayed missing for kQuiet (the directory's times tell). When no
// quiet read comes within kSettleLimit, or the file cannot be read, the last good view stays in
// force (logged); without one, the last whole read is used, or the read throws. So the access
// rules never fall back to defaults because the file was caught in the middle of a rewrite.
class Settings {
 public:
  static constexpr std::chrono::milliseconds kQuiet = config_tuning::kQuiet;
  static constexpr std::chrono::milliseconds kSettleLimit = config_tuning::kSettleLimit;

  explicit Settings(std::string configPath);

  const std::string& path() const { return path_; }

  // A parsed snapshot of the file as it is now (shared, immutable), or the last good one (see
  // above). Throws std::runtime_error when there is neither a whole read nor a good view.
  std::shared_ptr<const IniFile> Document() const;
  SettingsSnapshot Snapshot() const { return SettingsSnapshot(Document()); }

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

  // Number rule for a setting value: decimal, "$"/"0x"/"0X" hex, sign; out of int32 -> nullopt.
  static std::optional<int32_t> ParseNumber(std::string_view text);

  // Times a read kept the last good view in force, since the process started (all instances).
  static uint64_t LastGoodViewsKept();

 private:
  // The last good view, held by value: a new one allocates nothing but the parsed document.
  struct Cache {
    bool exists = false;
    struct stat identity {};  // the file's, or its directory's when it is missing
    std::shared_ptr<const IniFile> document;
    std::shared_ptr<const std::string> content;  // the bytes it was parsed from
    // Settled when read: the same identity now means the same bytes, so no re-read is needed.
    bool verified = false;
    bool empty = true;        // no bytes, or no file
    int64_t readStartNs = 0;  // a slower reader of an older version never replaces a newer view
  };
  struct Attempt;
  Attempt ReadOnce() const;
  // A whole read becomes the last good view.
  std::shared_ptr<const IniFile> Accept(Attempt& attempt, int64_t readStartNs) const;
  // The last good view, or a throw when there is none.
  std::shared_ptr<const IniFile> KeepLastGood(const std::string& why) const;

  std::string path_;
  mutable Mutex cacheMutex_;  // leaf lock (docs/architecture.md): the file is read outside it
  mutable std::optional<Cache> cache_ GUARDED_BY(cacheMutex_);  // the last good view
  // Until then a read waits at most 2 * kQuiet for the file to be quiet: it was caught changing
  // for a whole kSettleLimit, and every reader need not wait that long again.
  mutable std::chrono::steady_clock::time_point unsettledUntil_ GUARDED_BY(cacheMutex_){};

  void CheckVersion(const struct stat& identity, std::string_view text) const;
  void ReadFailed(const std::string& error) const;
  std::atomic<bool> logProblems_{false};
  mutable Mutex problemsMutex_;  // leaf lock, apart from cacheMutex_
  mutable struct stat checkedIdentity_ GUARDED_BY(problemsMutex_) {};
  mutable bool checkedAny_ GUARDED_BY(problemsMutex_) = false;
  // Problems logged for checkedIdentity_.
  mutable std::set<std::string> logged_ GUARDED_BY(problemsMutex_);
  mutable std::string lastReadError_ GUARDED_BY(problemsMutex_);
};

}  // namespace korvane
