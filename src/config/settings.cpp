#include "config/settings.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "common/int_parse.h"
#include "config/file_read.h"

namespace korvane {

namespace {

constexpr std::string_view kGeneral = "General";
constexpr std::size_t kMaxIPPatternBytes = 255;

// A file whose timestamps are this close to the moment of reading is not cached: another write
// within the same timestamp tick (coarse clock, or whole seconds on some file systems) that keeps
// the size would leave every identity field unchanged and the cache would hide it.
constexpr int64_t kSettledNs = 2'000'000'000;

int64_t Ns(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

bool SameIdentity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         Ns(a.st_mtim) == Ns(b.st_mtim) && Ns(a.st_ctim) == Ns(b.st_ctim);
}

const std::shared_ptr<const IniFile>& EmptyDocument() {
  static const std::shared_ptr<const IniFile> empty = std::make_shared<const IniFile>();
  return empty;
}

}  // namespace

struct Settings::Cache {
  struct stat identity;
  std::shared_ptr<const IniFile> document;
};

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

Settings::Settings(std::string configPath) : path_(std::move(configPath)) {}

std::shared_ptr<const IniFile> Settings::Document() const {
  struct timespec readStart {};
  clock_gettime(CLOCK_REALTIME, &readStart);

  struct stat before {};
  if (::stat(path_.c_str(), &before) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) return EmptyDocument();
    throw std::runtime_error("cannot stat " + path_ + ": " + std::strerror(error));
  }
  {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    if (cache_ && SameIdentity(cache_->identity, before)) return cache_->document;
  }

  // Parsed outside the lock: readers of an unchanged file never wait for a re-read.
  struct stat after {};
  std::optional<std::string> content = detail::ReadWholeFile(path_, &after);
  if (!content) return EmptyDocument();  // removed since the stat
  auto document = std::make_shared<const IniFile>(IniFile::Parse(*content));

  const bool settled = std::max(Ns(after.st_mtim), Ns(after.st_ctim)) + kSettledNs < Ns(readStart);
  if (SameIdentity(before, after) && settled) {
    auto fresh = std::make_shared<Cache>(Cache{after, document});
    std::lock_guard<std::mutex> lock(cacheMutex_);
    cache_ = std::move(fresh);
  }
  return document;
}

std::optional<int32_t> Settings::ParseNumber(std::string_view text) {
  return detail::ParseInt32(text, /*allowLeadingSpaces=*/false, /*allowBareX=*/false);
}

std::string Settings::Text(std::string_view key, std::string_view fallback) const {
  std::optional<std::string> value = Document()->Get(kGeneral, key);
  return value ? std::move(*value) : std::string(fallback);
}

int32_t Settings::Number(std::string_view key, int32_t fallback) const {
  std::optional<std::string> value = Document()->Get(kGeneral, key);
  if (!value) return fallback;
  return ParseNumber(*value).value_or(fallback);
}

bool Settings::Boolean(std::string_view key, bool fallback) const {
  return Number(key, fallback ? 1 : 0) != 0;
}

int32_t Settings::Port() const { return Number("Port", 5400); }
std::string Settings::ListeningInterface() const { return Text("ListeningInterface", "0.0.0.0"); }
std::string Settings::DefaultTopic() const { return Text("DefaultTopic", "Korvane"); }
std::string Settings::BanMessage() const {
  return Text("BanMessage", "Your IP is banned, find another server.");
}
std::string Settings::BadNickMessage() const {
  return Text("BadNickMessage", "Your nick is not allowed here.");
}
std::string Settings::BadIPMessage() const {
  return Text("BadIPMessage", "Connections from your IP not allowed on this server.");
}
std::string Settings::VulgarWarningMessage() const {
  return Text("VulgarWarningMessage", "%s, do not use vulgar words on public please.");
}
bool Settings::EveryoneCanChangeTopic() const { return Boolean("EveryoneCanChangeTopic", true); }
bool Settings::BlockVulgarWords() const { return Boolean("BlockVulgarWords", true); }
bool Settings::NickFiltering() const { return Boolean("NickFiltering", false); }
bool Settings::IPFiltering() const { return Boolean("IPFiltering", false); }
bool Settings::SaveUsersListToFile() const { return Boolean("SaveUsersListToFile", false); }
bool Settings::SaveTopicToFile() const { return Boolean("SaveTopicToFile", false); }

std::vector<TAccessUsers> Settings::AccessList(std::string_view section, bool keyIsNick) const {
  std::vector<TAccessUsers> list;
  for (const auto& [key, value] : Document()->SectionEntries(section)) {
    std::size_t bar = value.find('|');
    if (bar == std::string::npos) continue;
    list.push_back(TAccessUsers{keyIsNick ? key : std::string(), value.substr(0, bar),
                                value.substr(bar + 1, kMaxIPPatternBytes)});
  }
  return list;
}

std::vector<TAccessUsers> Settings::BanList() const { return AccessList("Ban", false); }
std::vector<TAccessUsers> Settings::TopicList() const { return AccessList("Topic", false); }
std::vector<TAccessUsers> Settings::NickAllowList() const { return AccessList("NickAllow", true); }
std::vector<std::string> Settings::IPAllowList() const {
  return Document()->SectionValues("IPAllow");
}
std::vector<std::string> Settings::VulgarWords() const {
  return Document()->SectionValues("VulgarWords");
}

}  // namespace korvane
