#include "config/settings.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/int_parse.h"
#include "common/limit_event.h"
#include "config/config_check.h"
#include "config/file_read.h"

namespace korvane {

namespace {

constexpr std::string_view kGeneral = "General";
constexpr std::size_t kMaxIPPatternBytes = 255;

const std::shared_ptr<const IniFile>& EmptyDocument() {
  static const std::shared_ptr<const IniFile> empty = std::make_shared<const IniFile>();
  return empty;
}

}  // namespace

struct Settings::Attempt {
  enum class Kind { kMissing, kWhole, kChanged, kFailed };
  Kind kind = Kind::kFailed;
  std::string content;
  struct stat identity {};  // the file's, or its directory's when it is missing
  bool dirKnown = false;
  std::string error;
};

namespace {

LimitEvent& KeptEvent() {
  static LimitEvent event("config read");
  return event;
}

int64_t Ns(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string AppDirFromArgv0(std::string_view argv0) {
  std::size_t slash = argv0.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(argv0.substr(0, slash));
}

std::string ConfigPathFor(std::string_view appDir) {
  return std::string(appDir) + "/korvaneServer.conf";
}

std::string ReportPathFor(std::string_view appDir) {
  return std::string(appDir) + "/ServerReport.txt";
}

std::string PathBesideConfig(std::string_view configPath, std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  const auto slash = configPath.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? "." : configPath.substr(0, slash);
  return std::string(dir) + "/" + std::string(path);
}

Settings::Settings(std::string configPath) : path_(std::move(configPath)) {}

Settings::Attempt Settings::ReadOnce() const {
  using Kind = Attempt::Kind;
  Attempt attempt;
  struct stat before {};
  if (::stat(path_.c_str(), &before) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      attempt.kind = Kind::kMissing;
      // An absence has no times of its own; the directory's show when the file went.
      attempt.dirKnown = ::stat(DirectoryOf(path_).c_str(), &attempt.identity) == 0;
    } else {
      attempt.error = "cannot stat " + path_ + ": " + std::strerror(error);
    }
    return attempt;
  }
  // No exceptions here: this read is the one that must not fail, even with no descriptor left.
  std::string content;
  struct stat after {};
  bool missing = false;
  if (!detail::TryReadWholeFile(path_, content, &after, &missing, &attempt.error)) return attempt;
  // The same file from before the open to after the read, and still the one under the path.
  struct stat again {};
  if (missing || ::stat(path_.c_str(), &again) != 0 || !detail::SameIdentity(before, after) ||
      !detail::SameIdentity(after, again)) {
    attempt.kind = Kind::kChanged;
    return attempt;
  }
  attempt.kind = Kind::kWhole;
  attempt.content = std::move(content);
  attempt.identity = after;
  return attempt;
}

std::shared_ptr<const IniFile> Settings::Accept(Attempt& attempt, int64_t readStartNs) const {
  Cache fresh;
  fresh.readStartNs = readStartNs;
  if (attempt.kind == Attempt::Kind::kWhole) {
    fresh.exists = true;
    fresh.empty = attempt.content.empty();
    fresh.identity = attempt.identity;
    // A file changed within the clock's tick of this read is not trusted by identity alone: a
    // later write in the same tick that keeps the size would leave every identity field unchanged.
    fresh.verified = detail::SettledAt(attempt.identity, readStartNs);
    // Until then it is read at every look; the same bytes again keep the view and its check (a
    // login storm just after an edit would otherwise parse the file once a login).
    std::shared_ptr<const IniFile> kept;
    std::shared_ptr<const std::string> keptContent;
    {
      std::lock_guard lock(cacheMutex_);
      if (cache_ && cache_->exists && cache_->content &&
          detail::SameIdentity(cache_->identity, attempt.identity)) {
        kept = cache_->document;
        keptContent = cache_->content;
      }
    }
    if (kept && *keptContent == attempt.content) {
      fresh.document = std::move(kept);
      fresh.content = std::move(keptContent);
    } else {
      fresh.document = std::make_shared<const IniFile>(IniFile::Parse(attempt.content));
      CheckVersion(attempt.identity, attempt.content);
      fresh.content = std::make_shared<const std::string>(std::move(attempt.content));
    }
  } else {
    fresh.document = EmptyDocument();
  }
  std::shared_ptr<const IniFile> document = fresh.document;
  std::lock_guard lock(cacheMutex_);
  if (!cache_ || cache_->readStartNs <= readStartNs) cache_ = std::move(fresh);
  return document;
}

std::shared_ptr<const IniFile> Settings::KeepLastGood(const std::string& why) const {
  std::shared_ptr<const IniFile> document;
  {
    std::lock_guard lock(cacheMutex_);
    if (cache_) document = cache_->document;
  }
  if (!document) throw std::runtime_error(why);
  KeptEvent().Fire([&] {
    return path_ + " could not be read whole (" + why + "); the last good view stays in force";
  });
  return document;
}

std::shared_ptr<const IniFile> Settings::Document() const {
  using Kind = Attempt::Kind;
  using Clock = std::chrono::steady_clock;
  {
    struct stat now {};
    const bool present = ::stat(path_.c_str(), &now) == 0;
    const bool missing = !present && (errno == ENOENT || errno == ENOTDIR);
    std::lock_guard lock(cacheMutex_);
    if (cache_ && present && cache_->verified && detail::SameIdentity(cache_->identity, now)) {
      return cache_->document;
    }
    if (cache_ && missing && !cache_->exists) return cache_->document;
  }

  // Once a reader has given up on a file that kept changing, the others wait only as long as it
  // takes to see whether it has stopped: every reader need not wait the whole limit again.
  bool unsettled = false;
  {
    std::lock_guard lock(cacheMutex_);
    unsettled = cache_ && Clock::now() < unsettledUntil_;
  }
  const auto deadline = Clock::now() + (unsettled ? 2 * kQuiet : kSettleLimit);
  // With no good view yet there is nothing better than a read that was whole though not quiet.
  std::optional<Attempt> lastWhole;
  int64_t lastWholeStartNs = 0;
  for (;;) {
    const int64_t readStartNs = detail::RealtimeNowNs();
    Attempt attempt = ReadOnce();
    if (attempt.kind == Kind::kFailed) {
      ReadFailed(attempt.error);
      return KeepLastGood(attempt.error);
    }

    // How long until the read counts as quiet (a missing file has no times: it must stay missing
    // for kQuiet, unless nothing was there before either).
    std::chrono::nanoseconds wait{0};
    bool haveGood = false;
    {
      std::lock_guard lock(cacheMutex_);
      haveGood = cache_.has_value();
      // A missing file needs the wait only when it replaces one that was there.
      const bool timed = attempt.kind == Kind::kWhole ||
                         (attempt.kind == Kind::kMissing && attempt.dirKnown && cache_ && cache_->exists);
      if (timed) {
        // A rewrite in place starts with an empty file, and a writer that stalls right after the
        // truncation leaves it empty for as long as it stalls: an empty file replaces a view that
        // was not empty only once it has settled.
        const bool emptied = attempt.kind == Kind::kWhole && attempt.content.empty() && cache_ &&
                             !cache_->empty;
        const int64_t quietNs =
            emptied ? config_tuning::kSettledNs : std::chrono::nanoseconds(kQuiet).count();
        const int64_t changed = std::max(Ns(attempt.identity.st_mtim), Ns(attempt.identity.st_ctim));
        wait = std::chrono::nanoseconds(
            std::clamp<int64_t>(changed + quietNs - detail::RealtimeNowNs(), 0, quietNs));
      }
    }
    if (attempt.kind != Kind::kChanged && wait.count() == 0) return Accept(attempt, readStartNs);

    if (attempt.kind != Kind::kChanged) {
      lastWhole = attempt;
      lastWholeStartNs = readStartNs;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      if (!haveGood && lastWhole) return Accept(*lastWhole, lastWholeStartNs);
      if (haveGood) {
        std::lock_guard lock(cacheMutex_);
        unsettledUntil_ = now + kSettleLimit;
      }
      return KeepLastGood("it was changing for longer than " +
                          std::to_string(kSettleLimit.count()) + " ms");
    }
    if (attempt.kind == Kind::kChanged) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const auto left = deadline - now;
    if (wait > left) {
      if (haveGood) {
        std::lock_guard lock(cacheMutex_);
        unsettledUntil_ = now + kSettleLimit;
      }
      if (haveGood) return KeepLastGood("it has not been quiet long enough to be whole");
      std::this_thread::sleep_for(left);
      continue;  // past the deadline: the last whole read, unless it settled meanwhile
    }
    std::this_thread::sleep_for(wait);
    // Unchanged through the wait: it has been quiet for kQuiet.
    struct stat again {};
    bool same = false;
    if (attempt.kind == Kind::kWhole) {
      same = ::stat(path_.c_str(), &again) == 0 && detail::SameIdentity(again, attempt.identity);
    } else if (::stat(path_.c_str(), &again) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      same = ::stat(DirectoryOf(path_).c_str(), &again) == 0 &&
             detail::SameIdentity(again, attempt.identity);
    }
    if (same) return Accept(attempt, readStartNs);
  }
}

uint64_t Settings::LastGoodViewsKept() { return KeptEvent().Count(); }

void Settings::LogProblems() {
  logProblems_.store(true, std::memory_order_release);
  struct stat identity {};
  std::optional<std::string> content;
  try {
    content = detail::ReadWholeFile(path_, &identity);
  } catch (const std::exception& e) {
    ReadFailed(e.what());
    return;
  }
  if (content) CheckVersion(identity, *content);
}

void Settings::CheckVersion(const struct stat& identity, std::string_view text) const {
  if (!logProblems_.load(std::memory_order_acquire)) return;
  // Checked and logged outside cacheMutex_: readers of a cached file never wait for it.
  const ConfigCheck check = CheckConfigText(text);
  std::vector<std::pair<bool, std::string>> lines;  // (error, line)
  {
    std::lock_guard lock(problemsMutex_);
    lastReadError_.clear();
    if (!checkedAny_ || !detail::SameIdentity(checkedIdentity_, identity)) {
      checkedAny_ = true;
      checkedIdentity_ = identity;
      logged_.clear();
    }
    for (const ConfigProblem& problem : check.problems) {
      std::string line = path_;
      if (problem.line > 0) line += ":" + std::to_string(problem.line);
      line += ": " + problem.text;
      if (logged_.insert(line).second) lines.emplace_back(problem.error, std::move(line));
    }
  }
  for (const auto& [error, line] : lines) Log(error ? LogLevel::kError : LogLevel::kWarning, line);
  for (const SettingInForce& setting : check.settings) {
    if (setting.key != "LogLevel") continue;
    SetLogLevel(ParseLogLevel(setting.value).value_or(LogLevel::kInfo));
  }
}

void Settings::ReadFailed(const std::string& error) const {
  if (!logProblems_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lock(problemsMutex_);
    if (lastReadError_ == error) return;
    lastReadError_ = error;
  }
  Log(LogLevel::kError, "configuration: " + error);
}


std::optional<int32_t> Settings::ParseNumber(std::string_view text) {
  return detail::ParseInt32(text, /*allowLeadingSpaces=*/false, /*allowBareX=*/false);
}

namespace {

// The defaults of the number and boolean settings, from the table's text.
int32_t DefaultNumber(SettingKey key) {
  static const auto numbers = [] {
    std::array<int32_t, kSettingCount> out{};
    for (const SettingInfo& info : kSettingTable) {
      if (info.type == SettingType::kNumber || info.type == SettingType::kBoolean) {
        out[static_cast<std::size_t>(info.id)] = Settings::ParseNumber(info.fallback).value();
      }
    }
    return out;
  }();
  return numbers[static_cast<std::size_t>(key)];
}

}  // namespace

std::string SettingsSnapshot::Text(SettingKey key) const {
  std::optional<std::string> value = document_->Get(kGeneral, InfoOf(key).key);
  return value ? std::move(*value) : std::string(InfoOf(key).fallback);
}

int32_t SettingsSnapshot::Number(SettingKey key) const {
  std::optional<std::string> value = document_->Get(kGeneral, InfoOf(key).key);
  const int32_t fallback = DefaultNumber(key);
  if (!value) return fallback;
  return Settings::ParseNumber(*value).value_or(fallback);
}

bool SettingsSnapshot::Boolean(SettingKey key) const { return Number(key) != 0; }

int32_t SettingsSnapshot::Port() const { return Number(SettingKey::kPort); }
std::string SettingsSnapshot::ListeningInterface() const {
  return Text(SettingKey::kListeningInterface);
}
std::string SettingsSnapshot::DefaultTopic() const { return Text(SettingKey::kDefaultTopic); }
std::string SettingsSnapshot::BanMessage() const { return Text(SettingKey::kBanMessage); }
std::string SettingsSnapshot::BadNickMessage() const { return Text(SettingKey::kBadNickMessage); }
std::string SettingsSnapshot::BadIPMessage() const { return Text(SettingKey::kBadIPMessage); }
std::string SettingsSnapshot::VulgarWarningMessage() const {
  return Text(SettingKey::kVulgarWarningMessage);
}
bool SettingsSnapshot::EveryoneCanChangeTopic() const {
  return Boolean(SettingKey::kEveryoneCanChangeTopic);
}
bool SettingsSnapshot::BlockVulgarWords() const { return Boolean(SettingKey::kBlockVulgarWords); }
bool SettingsSnapshot::NickFiltering() const { return Boolean(SettingKey::kNickFiltering); }
bool SettingsSnapshot::IPFiltering() const { return Boolean(SettingKey::kIPFiltering); }
bool SettingsSnapshot::SaveUsersListToFile() const {
  return Boolean(SettingKey::kSaveUsersListToFile);
}
bool SettingsSnapshot::SaveTopicToFile() const { return Boolean(SettingKey::kSaveTopicToFile); }
int32_t SettingsSnapshot::LoginTimeout() const { return Number(SettingKey::kLoginTimeout); }
int32_t SettingsSnapshot::MaxConnectionsPerAddress() const {
  return Number(SettingKey::kMaxConnectionsPerAddress);
}
bool SettingsSnapshot::ExemptLoopback() const { return Boolean(SettingKey::kExemptLoopback); }
int32_t SettingsSnapshot::CommandRate() const { return Number(SettingKey::kCommandRate); }
int32_t SettingsSnapshot::CommandBurst() const { return Number(SettingKey::kCommandBurst); }
int32_t SettingsSnapshot::MaxQueuedOutput() const { return Number(SettingKey::kMaxQueuedOutput); }
LogLevel SettingsSnapshot::LogLevelSetting() const {
  const std::string value = Text(SettingKey::kLogLevel);
  return ParseLogLevel(value).value_or(*ParseLogLevel(InfoOf(SettingKey::kLogLevel).fallback));
}

std::string SettingsSnapshot::StoredMessagesFile() const {
  return Text(SettingKey::kStoredMessagesFile);
}
int32_t SettingsSnapshot::MaxStoredMessagesPerSender() const {
  return Number(SettingKey::kMaxStoredMessagesPerSender);
}
int32_t SettingsSnapshot::MaxStoredMessages() const {
  return Number(SettingKey::kMaxStoredMessages);
}

std::size_t SettingsSnapshot::Limit(SettingKey key) const {
  const int32_t value = Number(key);
  return value <= 0 ? kNoLimit : static_cast<std::size_t>(value);
}

std::size_t SettingsSnapshot::MaxOfflineEntries() const {
  return Limit(SettingKey::kMaxOfflineEntries);
}
std::size_t SettingsSnapshot::MaxChannelEntries() const {
  return Limit(SettingKey::kMaxChannelEntries);
}
std::size_t SettingsSnapshot::MaxChannels() const { return Limit(SettingKey::kMaxChannels); }

std::vector<TAccessUsers> SettingsSnapshot::AccessList(std::string_view section, bool keyIsNick) const {
  std::vector<TAccessUsers> list;
  for (const auto& [key, value] : document_->SectionEntries(section)) {
    std::size_t bar = value.find('|');
    if (bar == std::string::npos) continue;
    list.push_back(TAccessUsers{keyIsNick ? key : std::string(), value.substr(0, bar),
                                value.substr(bar + 1, kMaxIPPatternBytes)});
  }
  return list;
}

std::vector<TAccessUsers> SettingsSnapshot::BanList() const { return AccessList("Ban", false); }
std::vector<TAccessUsers> SettingsSnapshot::TopicList() const { return AccessList("Topic", false); }
std::vector<TAccessUsers> SettingsSnapshot::NickAllowList() const { return AccessList("NickAllow", true); }
std::vector<std::string> SettingsSnapshot::IPAllowList() const {
  return document_->SectionValues("IPAllow");
}
std::vector<std::string> SettingsSnapshot::VulgarWords() const {
  return document_->SectionValues("VulgarWords");
}
std::vector<std::string> SettingsSnapshot::ExemptList() const {
  return document_->SectionValues("Exempt");
}

}  // namespace korvane
