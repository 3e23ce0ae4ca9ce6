#include "config/settings.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/int_parse.h"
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

std::shared_ptr<const IniFile> Settings::Document() const {
  const int64_t readStartNs = detail::RealtimeNowNs();

  struct stat before {};
  if (::stat(path_.c_str(), &before) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return EmptyDocument();
    const std::string message = "cannot stat " + path_ + ": " + std::strerror(error);
    ReadFailed(message);
    throw std::runtime_error(message);
  }
  {
    std::lock_guard lock(cacheMutex_);
    if (cache_ && detail::SameIdentity(cache_->identity, before)) return cache_->document;
  }

  // Parsed outside the lock: readers of an unchanged file never wait for a re-read.
  struct stat after {};
  std::optional<std::string> content;
  try {
    content = detail::ReadWholeFile(path_, &after);
  } catch (const std::exception& e) {
    ReadFailed(e.what());
    throw;
  }
  if (!content) return EmptyDocument();  // removed since the stat
  auto document = std::make_shared<const IniFile>(IniFile::Parse(*content));
  CheckVersion(after, *content);

  // A file changed within the clock's tick of this read is not cached: a later write in the same
  // tick that keeps the size would leave every identity field unchanged.
  if (detail::SameIdentity(before, after) && detail::SettledAt(after, readStartNs)) {
    std::lock_guard lock(cacheMutex_);
    cache_.emplace(Cache{after, document});
  }
  return document;
}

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
    if (setting.key == "LogLevel") SetLogLevel(*ParseLogLevel(setting.value));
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

std::string SettingsSnapshot::Text(std::string_view key, std::string_view fallback) const {
  std::optional<std::string> value = document_->Get(kGeneral, key);
  return value ? std::move(*value) : std::string(fallback);
}

int32_t SettingsSnapshot::Number(std::string_view key, int32_t fallback) const {
  std::optional<std::string> value = document_->Get(kGeneral, key);
  if (!value) return fallback;
  return Settings::ParseNumber(*value).value_or(fallback);
}

bool SettingsSnapshot::Boolean(std::string_view key, bool fallback) const {
  return Number(key, fallback ? 1 : 0) != 0;
}

int32_t SettingsSnapshot::Port() const { return Number("Port", 5400); }
std::string SettingsSnapshot::ListeningInterface() const { return Text("ListeningInterface", "0.0.0.0"); }
std::string SettingsSnapshot::DefaultTopic() const { return Text("DefaultTopic", "Korvane"); }
std::string SettingsSnapshot::BanMessage() const {
  return Text("BanMessage", "Your IP is banned, find another server.");
}
std::string SettingsSnapshot::BadNickMessage() const {
  return Text("BadNickMessage", "Your nick is not allowed here.");
}
std::string SettingsSnapshot::BadIPMessage() const {
  return Text("BadIPMessage", "Connections from your IP not allowed on this server.");
}
std::string SettingsSnapshot::VulgarWarningMessage() const {
  return Text("VulgarWarningMessage", "%s, do not use vulgar words on public please.");
}
bool SettingsSnapshot::EveryoneCanChangeTopic() const { return Boolean("EveryoneCanChangeTopic", true); }
bool SettingsSnapshot::BlockVulgarWords() const { return Boolean("BlockVulgarWords", true); }
bool SettingsSnapshot::NickFiltering() const { return Boolean("NickFiltering", false); }
bool SettingsSnapshot::IPFiltering() const { return Boolean("IPFiltering", false); }
bool SettingsSnapshot::SaveUsersListToFile() const { return Boolean("SaveUsersListToFile", false); }
bool SettingsSnapshot::SaveTopicToFile() const { return Boolean("SaveTopicToFile", false); }
int32_t SettingsSnapshot::LoginTimeout() const { return Number("LoginTimeout", 60); }
int32_t SettingsSnapshot::MaxConnectionsPerAddress() const {
  return Number("MaxConnectionsPerAddress", 256);
}
bool SettingsSnapshot::ExemptLoopback() const { return Boolean("ExemptLoopback", true); }
int32_t SettingsSnapshot::CommandRate() const { return Number("CommandRate", 0); }
int32_t SettingsSnapshot::CommandBurst() const { return Number("CommandBurst", 20000); }
int32_t SettingsSnapshot::MaxQueuedOutput() const { return Number("MaxQueuedOutput", 512); }
LogLevel SettingsSnapshot::LogLevelSetting() const {
  const std::optional<std::string> value = document_->Get(kGeneral, "LogLevel");
  return value ? ParseLogLevel(*value).value_or(LogLevel::kInfo) : LogLevel::kInfo;
}

std::string SettingsSnapshot::StoredMessagesFile() const { return Text("StoredMessagesFile", ""); }
int32_t SettingsSnapshot::MaxStoredMessagesPerSender() const {
  return Number("MaxStoredMessagesPerSender", 100);
}
int32_t SettingsSnapshot::MaxStoredMessages() const { return Number("MaxStoredMessages", 100000); }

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
