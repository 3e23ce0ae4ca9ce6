#include "config/settings.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "common/int_parse.h"
#include "common/limit_event.h"
#include "config/config_check.h"
#include "config/file_read.h"

namespace korvane {

namespace {

constexpr std::string_view kGeneral = "General";
constexpr std::size_t kMaxIPPatternBytes = 255;

// The file itself (the inode the path leads to, through a symlink): its writes, its closes after
// writing, its mode and times.
constexpr uint32_t kFileMask = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Its directory: the name put in place, created, removed. Other files' writes are not asked for,
// so the server's own report and stored-message files stir it little.
constexpr uint32_t kDirMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE |
                              IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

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

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

int32_t DefaultNumber(const SettingInfo& info) {
  return Settings::ParseNumber(info.fallback).value_or(0);
}

const std::shared_ptr<const SettingsVersion>& EmptyVersion() {
  static const std::shared_ptr<const SettingsVersion> empty =
      std::make_shared<const SettingsVersion>(std::make_shared<const IniFile>());
  return empty;
}

// As IniFile::SectionEntries reads a section (each line's key looked up again), without copying
// the section first: a long list is read once.
void ReadAccessList(const IniFile& document, std::string_view name, bool keyIsNick,
                    std::vector<TAccessUsers>& out) {
  const auto& sections = document.sections();
  const auto section = std::find_if(sections.rbegin(), sections.rend(),
                                    [&](const IniFile::Section& s) { return s.name == name; });
  if (section == sections.rend()) return;
  std::unordered_map<std::string_view, std::string_view> lastValue;
  lastValue.reserve(section->lines.size());
  for (const IniFile::Line& line : section->lines) {
    if (line.hasEquals) lastValue[line.key] = line.value;
  }
  out.reserve(section->lines.size());
  for (const IniFile::Line& line : section->lines) {
    const std::string_view key = line.hasEquals ? std::string_view(line.key) : std::string_view();
    const auto found = lastValue.find(key);
    const std::string_view value = found == lastValue.end() ? std::string_view() : found->second;
    const std::size_t bar = value.find('|');
    if (bar == std::string_view::npos) continue;
    out.push_back(TAccessUsers{keyIsNick ? std::string(key) : std::string(),
                               std::string(value.substr(0, bar)),
                               std::string(value.substr(bar + 1, kMaxIPPatternBytes))});
  }
}

}  // namespace

// ---------------------------------------------------------------- one version

void SideIndex::Add(std::string_view pattern) {
  if (pattern.find('*') == std::string_view::npos) {
    exact.insert(pattern);
    return;
  }
  std::string rest;
  for (char c : pattern) {
    if (c != '*') rest += c;
  }
  if (rest.empty()) return;  // only stars: never matches
  parts.push_back(std::move(rest));
}

namespace {

// Drops repeated parts, keeping the first of each.
void Distinct(SideIndex& index) {
  std::vector<std::string> parts;
  parts.swap(index.parts);
  index.parts.reserve(parts.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(parts.size());
  for (std::string& part : parts) {
    if (seen.insert(part).second) index.parts.push_back(std::move(part));
  }
}

}  // namespace

bool SideIndex::Matches(std::string_view value) const {
  if (exact.find(value) != exact.end()) return true;
  for (const std::string& part : parts) {
    if (value.find(part) != std::string_view::npos) return true;
  }
  return false;
}

SettingsVersion::SettingsVersion(std::shared_ptr<const IniFile> parsed) : document(std::move(parsed)) {
  for (const SettingInfo& info : kSettingTable) {
    const std::size_t i = static_cast<std::size_t>(info.id);
    std::optional<std::string> value = document->Get(kGeneral, info.key);
    switch (info.type) {
      case SettingType::kNumber:
      case SettingType::kBoolean: {
        const int32_t fallback = DefaultNumber(info);
        numbers[i] = value ? Settings::ParseNumber(*value).value_or(fallback) : fallback;
        break;
      }
      case SettingType::kLevel:
        logLevel = ParseLogLevel(value ? *value : info.fallback)
                       .value_or(ParseLogLevel(info.fallback).value_or(LogLevel::kInfo));
        texts[i] = value ? std::move(*value) : std::string(info.fallback);
        break;
      default:
        texts[i] = value ? std::move(*value) : std::string(info.fallback);
        break;
    }
  }
  ReadAccessList(*document, "Ban", false, ban);
  ReadAccessList(*document, "Topic", false, topic);
  ReadAccessList(*document, "NickAllow", true, nickAllow);
  ipAllow = document->SectionValues("IPAllow");
  vulgarWords = document->SectionValues("VulgarWords");
  exempt = document->SectionValues("Exempt");

  for (SideIndex* index : {&banClientIds, &banIPs, &topicClientIds, &topicIPs}) {
    index->exact.reserve(index == &banClientIds || index == &banIPs ? ban.size() : topic.size());
  }
  for (const TAccessUsers& entry : ban) {
    banClientIds.Add(entry.ClientIdPattern);
    banIPs.Add(entry.IPPattern);
  }
  for (const TAccessUsers& entry : topic) {
    topicClientIds.Add(entry.ClientIdPattern);
    topicIPs.Add(entry.IPPattern);
  }
  for (SideIndex* index : {&banClientIds, &banIPs, &topicClientIds, &topicIPs}) Distinct(*index);
  for (const TAccessUsers& entry : nickAllow) {
    nickAllowByNick[entry.Nick].emplace_back(entry.ClientIdPattern, entry.IPPattern);
  }
  for (const std::string& address : ipAllow) ipAllowLower.insert(LowerText(address));
}

SettingsSnapshot::SettingsSnapshot(std::shared_ptr<const IniFile> document)
    : version_(std::make_shared<const SettingsVersion>(std::move(document))) {}

std::string SettingsSnapshot::Shown(SettingKey key) const {
  switch (InfoOf(key).type) {
    case SettingType::kNumber: return std::to_string(Number(key));
    case SettingType::kBoolean: return Flag(key) ? "1" : "0";
    default: return Text(key);
  }
}

// ---------------------------------------------------------------- paths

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

// ---------------------------------------------------------------- the readers' side

struct Settings::Attempt {
  enum class Kind { kMissing, kWhole, kChanged, kFailed };
  Kind kind = Kind::kFailed;
  std::string content;
  struct stat identity {};  // the file's, or its directory's when it is missing
  bool dirKnown = false;
  std::string error;
};

Settings::Settings(std::string configPath, bool changeNotices)
    : path_(std::move(configPath)), dir_(DirectoryOf(path_)), name_(NameOf(path_)) {
  // Watched before the first read, so that no edit falls between the two.
  if (changeNotices) SetUpWatches();
  ReadSettled();
  unchecked_.reset();  // LogProblems checks the first version, when it is asked for
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    const int error = errno;
    if (notifyFd_ >= 0) ::close(notifyFd_);
    throw std::system_error(error, std::generic_category(), "cannot start the settings reader");
  }
  try {
    reader_ = std::thread([this] { Run(); });
  } catch (...) {
    if (notifyFd_ >= 0) ::close(notifyFd_);
    ::close(wakeFd_);
    throw;
  }
}

Settings::~Settings() {
  Stop();
  if (notifyFd_ >= 0) ::close(notifyFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Settings::Stop() {
  if (!reader_.joinable()) return;
  stop_.store(true, std::memory_order_release);
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
  reader_.join();
  std::vector<Waiter> dropped;
  {
    std::lock_guard lock(waitMutex_);
    dropped.swap(waiters_);
  }
}

SettingsSnapshot Settings::Current() const {
  const std::shared_ptr<const Published> now = current_.load(std::memory_order_acquire);
  if (!now->version) throw std::runtime_error(now->error);
  return SettingsSnapshot(now->version);
}

bool Settings::NoticesQueued() const {
  pollfd p{notifyFd_, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;  // an error counts as queued: never claim more than is known
}

bool Settings::UpToDate() const {
  if (notifyFd_ < 0) return false;
  // In this order: the reader marks itself busy before it drains the queue, so a notice is
  // always either still queued here or being taken.
  if (NoticesQueued()) return false;
  return !busy_.load(std::memory_order_seq_cst);
}

void Settings::WhenUpToDate(std::function<void()> ready, const void* key) const {
  {
    std::lock_guard lock(waitMutex_);
    waiters_.push_back(Waiter{nextTicket_++, key, std::move(ready)});
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

SettingsSnapshot Settings::Snapshot() const {
  if (!UpToDate() && !stop_.load(std::memory_order_acquire)) {
    struct Wait {
      std::mutex mutex;
      std::condition_variable done;
      bool ready = false;
    };
    auto wait = std::make_shared<Wait>();
    WhenUpToDate([wait] {
      std::lock_guard lock(wait->mutex);
      wait->ready = true;
      wait->done.notify_all();
    });
    std::unique_lock lock(wait->mutex);
    wait->done.wait_for(lock, config_tuning::kPublishWaitLimit, [&] { return wait->ready; });
  }
  return Current();
}

std::shared_ptr<const IniFile> Settings::Document() const {
  const SettingsSnapshot now = Snapshot();
  return now.version().document;
}

void Settings::RunWaiters(uint64_t before) {
  std::vector<Waiter> due;
  {
    std::lock_guard lock(waitMutex_);
    auto end = std::find_if(waiters_.begin(), waiters_.end(),
                            [before](const Waiter& waiter) { return waiter.ticket >= before; });
    due.assign(std::make_move_iterator(waiters_.begin()), std::make_move_iterator(end));
    waiters_.erase(waiters_.begin(), end);
    // Keys of connections that ended while they waited are never asked for: the set stays small.
    if (released_.size() > 4096) released_.clear();
    for (const Waiter& waiter : due) {
      if (waiter.key != nullptr) released_.insert(waiter.key);
    }
    releasedCount_.store(released_.size(), std::memory_order_release);
  }
  for (Waiter& waiter : due) waiter.ready();
}

bool Settings::Released(const void* key) const {
  if (releasedCount_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(waitMutex_);
  const bool released = released_.erase(key) != 0;
  releasedCount_.store(released_.size(), std::memory_order_release);
  return released;
}

uint64_t Settings::Tickets() const {
  std::lock_guard lock(waitMutex_);
  return nextTicket_;
}

// ---------------------------------------------------------------- the reader

void Settings::Publish(std::shared_ptr<const SettingsVersion> version, std::string error) {
  const std::shared_ptr<const Published> now = current_.load(std::memory_order_acquire);
  if (now && version && now->version == version) return;
  const bool fresh = version != nullptr;
  const SettingsSnapshot snapshot(fresh ? version : EmptyVersion());
  current_.store(std::make_shared<const Published>(Published{std::move(version), std::move(error)}),
                 std::memory_order_release);
  if (!fresh) return;
  if (const auto listener = listener_.load(std::memory_order_acquire)) (*listener)(snapshot);
}

void Settings::OnNewVersion(std::function<void(const SettingsSnapshot&)> listener) {
  listener_.store(std::make_shared<const std::function<void(const SettingsSnapshot&)>>(
                      std::move(listener)),
                  std::memory_order_release);
}

Settings::Attempt Settings::ReadOnce() const {
  using Kind = Attempt::Kind;
  Attempt attempt;
  struct stat before {};
  if (::stat(path_.c_str(), &before) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      attempt.kind = Kind::kMissing;
      // An absence has no times of its own; the directory's show when the file went.
      attempt.dirKnown = ::stat(dir_.c_str(), &attempt.identity) == 0;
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

void Settings::Accept(Attempt& attempt, int64_t readStartNs) {
  Cache fresh;
  bool checkNew = false;
  if (attempt.kind == Attempt::Kind::kWhole) {
    fresh.exists = true;
    fresh.empty = attempt.content.empty();
    fresh.identity = attempt.identity;
    // A file changed within the clock's tick of this read is not trusted by identity alone: a
    // later write in the same tick that keeps the size would leave every identity field unchanged.
    fresh.verified = detail::SettledAt(attempt.identity, readStartNs);
    // The same bytes again keep the version and its check.
    if (cache_ && cache_->exists && cache_->content &&
        detail::SameIdentity(cache_->identity, attempt.identity) &&
        *cache_->content == attempt.content) {
      fresh.version = cache_->version;
      fresh.content = cache_->content;
    } else {
      // Parsed here, once per version, off every other thread.
      fresh.version = std::make_shared<const SettingsVersion>(
          std::make_shared<const IniFile>(IniFile::Parse(attempt.content)));
      fresh.content = std::make_shared<const std::string>(std::move(attempt.content));
      checkNew = true;
    }
  } else {
    fresh.version = EmptyVersion();
  }
  cache_ = std::move(fresh);
  Publish(cache_->version);
  // Checked once it is in force and the commands waiting for it are on their way (CheckPending).
  if (checkNew) unchecked_ = cache_->content;
}

void Settings::CheckPending() {
  if (!unchecked_) return;
  const std::shared_ptr<const std::string> content = std::move(unchecked_);
  unchecked_.reset();
  CheckVersion(cache_->identity, *content);
}

void Settings::KeepLastGood(const std::string& why) {
  if (!cache_) {
    Publish(nullptr, why);
    return;
  }
  KeptEvent().Fire([&] {
    return path_ + " could not be read whole (" + why + "); the last good view stays in force";
  });
}

void Settings::ReadSettled() {
  using Kind = Attempt::Kind;
  using Clock = std::chrono::steady_clock;
  {
    struct stat now {};
    const bool present = ::stat(path_.c_str(), &now) == 0;
    const bool missing = !present && (errno == ENOENT || errno == ENOTDIR);
    if (cache_ && present && cache_->verified && detail::SameIdentity(cache_->identity, now)) return;
    if (cache_ && missing && !cache_->exists) return;
  }

  // Once a read has given up on a file that kept changing, the next waits only as long as it
  // takes to see whether it has stopped.
  const bool unsettled = cache_ && Clock::now() < unsettledUntil_;
  const auto deadline = Clock::now() + (unsettled ? 2 * kQuiet : kSettleLimit);
  // With no good view yet there is nothing better than a read that was whole though not quiet.
  std::optional<Attempt> lastWhole;
  int64_t lastWholeStartNs = 0;
  for (;;) {
    const int64_t readStartNs = detail::RealtimeNowNs();
    Attempt attempt = ReadOnce();
    if (attempt.kind == Kind::kFailed) {
      ReadFailed(attempt.error);
      KeepLastGood(attempt.error);
      return;
    }

    // How long until the read counts as quiet (a missing file has no times: it must stay missing
    // for kQuiet, unless nothing was there before either).
    std::chrono::nanoseconds wait{0};
    const bool haveGood = cache_.has_value();
    // A missing file needs the wait only when it replaces one that was there.
    const bool timed = attempt.kind == Kind::kWhole ||
                       (attempt.kind == Kind::kMissing && attempt.dirKnown && cache_ && cache_->exists);
    if (timed) {
      // A rewrite in place starts with an empty file, and a writer that stalls right after the
      // truncation leaves it empty for as long as it stalls: an empty file replaces a view that
      // was not empty only once it has settled.
      const bool emptied =
          attempt.kind == Kind::kWhole && attempt.content.empty() && cache_ && !cache_->empty;
      const int64_t quietNs =
          emptied ? config_tuning::kSettledNs : std::chrono::nanoseconds(kQuiet).count();
      const int64_t changed = std::max(Ns(attempt.identity.st_mtim), Ns(attempt.identity.st_ctim));
      wait = std::chrono::nanoseconds(
          std::clamp<int64_t>(changed + quietNs - detail::RealtimeNowNs(), 0, quietNs));
    }
    if (attempt.kind != Kind::kChanged && wait.count() == 0) {
      Accept(attempt, readStartNs);
      return;
    }

    if (attempt.kind != Kind::kChanged) {
      lastWhole = attempt;
      lastWholeStartNs = readStartNs;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      if (!haveGood && lastWhole) {
        Accept(*lastWhole, lastWholeStartNs);
        return;
      }
      if (haveGood) unsettledUntil_ = now + kSettleLimit;
      KeepLastGood("it was changing for longer than " + std::to_string(kSettleLimit.count()) +
                   " ms");
      return;
    }
    if (attempt.kind == Kind::kChanged) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const auto left = deadline - now;
    if (wait > left) {
      if (haveGood) {
        unsettledUntil_ = now + kSettleLimit;
        KeepLastGood("it has not been quiet long enough to be whole");
        return;
      }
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
      same = ::stat(dir_.c_str(), &again) == 0 && detail::SameIdentity(again, attempt.identity);
    }
    if (same) {
      Accept(attempt, readStartNs);
      return;
    }
  }
}

void Settings::SetUpWatches() {
  if (notifyFd_ < 0) {
    notifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notifyFd_ < 0) return;  // the fallback: the settle rules
    dirWd_ = ::inotify_add_watch(notifyFd_, dir_.c_str(), kDirMask);
    if (dirWd_ < 0) {
      ::close(notifyFd_);
      notifyFd_ = -1;
      return;
    }
  }
  WatchFile();
}

void Settings::WatchFile() {
  // The file the name leads to now; through a symlink, its target's directory too, so that the
  // target replaced by rename is seen.
  const int wd = ::inotify_add_watch(notifyFd_, path_.c_str(), kFileMask);
  if (fileWd_ >= 0 && wd != fileWd_) ::inotify_rm_watch(notifyFd_, fileWd_);
  fileWd_ = wd;
  struct stat link {};
  std::string targetDir, targetName;
  if (::lstat(path_.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if (char* resolved = ::realpath(path_.c_str(), nullptr)) {
      const std::string target(resolved);
      std::free(resolved);
      targetDir = DirectoryOf(target);
      targetName = NameOf(target);
    }
  }
  if (targetDir == targetDir_ && targetName == targetName_) return;
  if (targetDirWd_ >= 0 && targetDirWd_ != dirWd_) ::inotify_rm_watch(notifyFd_, targetDirWd_);
  targetDirWd_ = -1;
  targetDir_ = targetDir;
  targetName_ = targetName;
  if (!targetDir_.empty()) targetDirWd_ = ::inotify_add_watch(notifyFd_, targetDir_.c_str(), kDirMask);
}

bool Settings::DrainNotices() {
  alignas(inotify_event) char buffer[16384];
  bool any = false;
  bool rewatch = false;
  for (;;) {
    const ssize_t n = ::read(notifyFd_, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    any = true;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const uint32_t mask = event->mask;
      if (mask & IN_Q_OVERFLOW) {
        overflowed_ = true;  // notices were lost: the settle rules decide
        rewatch = true;
        continue;
      }
      if (event->wd == fileWd_) {
        if (mask & IN_MODIFY) {
          writing_ = true;
          ++modifications_;
        }
        if (mask & IN_CLOSE_WRITE) {
          writing_ = false;
          changed_ = true;
        }
        if (mask & (IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF)) changed_ = true;
        if (mask & IN_IGNORED) fileWd_ = -1;
        continue;
      }
      if (event->wd != dirWd_ && event->wd != targetDirWd_) continue;
      if (mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
        // The directory itself went: nothing can be trusted to be told any more.
        overflowed_ = true;
        continue;
      }
      const std::string_view name(event->len > 0 ? event->name : "");
      const std::string_view shown = name.substr(0, name.find('\0'));
      const bool ours = (event->wd == dirWd_ && shown == name_) ||
                        (event->wd == targetDirWd_ && shown == targetName_);
      if (!ours) continue;
      changed_ = true;
      if (mask & IN_CLOSE_WRITE) writing_ = false;
      if (mask & (IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MOVED_FROM)) rewatch = true;
      if (mask & (IN_MOVED_TO | IN_CREATE)) missingSince_.reset();  // back: it did not stay away
      if (mask & IN_MOVED_TO) writing_ = false;  // renamed into place: written whole
      // A new file is empty until its writer has written and closed it; a new directory or
      // symlink is never written.
      if ((mask & IN_CREATE) && !(mask & IN_ISDIR)) {
        struct stat made {};
        writing_ = !(::lstat(path_.c_str(), &made) == 0 && S_ISLNK(made.st_mode));
        if (writing_) ++modifications_;
      }
    }
  }
  if (rewatch) WatchFile();
  return any;
}

void Settings::TakeChanges() {
  using Kind = Attempt::Kind;
  using Clock = std::chrono::steady_clock;
  if (overflowed_) {
    overflowed_ = false;
    changed_ = false;
    writing_ = false;
    missingSince_.reset();
    ReadSettled();
    return;
  }
  if (emptyCheck_ && Clock::now() >= *emptyCheck_) emptyCheck_.reset();
  for (int round = 0; round < 16; ++round) {
    if (writing_) missingSince_.reset();  // back, and being written
    if (missingSince_ && Clock::now() >= *missingSince_ + config_tuning::kMissingQuiet) {
      changed_ = true;  // look again: still missing means the defaults
    }
    if (!changed_ || writing_) return;
    // Taken now: a change told of during the read is looked at in the next round.
    changed_ = false;
    const uint64_t seen = modifications_;
    const int64_t readStartNs = detail::RealtimeNowNs();
    Attempt attempt = ReadOnce();
    switch (attempt.kind) {
      case Kind::kFailed:
        missingSince_.reset();  // there, though it cannot be read
        ReadFailed(attempt.error);
        KeepLastGood(attempt.error);
        return;
      case Kind::kMissing:
        if (cache_ && cache_->exists) {
          // Some editors save by removing the file and writing it anew: the defaults only once
          // it has stayed away.
          const auto now = Clock::now();
          if (!missingSince_) missingSince_ = now;
          if (now < *missingSince_ + config_tuning::kMissingQuiet) return;
        }
        missingSince_.reset();
        Accept(attempt, readStartNs);
        return;
      case Kind::kChanged:
        missingSince_.reset();
        changed_ = true;  // replaced or written meanwhile: its notice says which
        DrainNotices();
        KeepLastGood("it changed while it was read");
        continue;
      case Kind::kWhole: {
        // A change shows in the file a moment before its notice is queued: after a pause, what
        // came meanwhile decides whether these bytes were a whole version.
        std::this_thread::sleep_for(config_tuning::kNoticeLag);
        DrainNotices();
        // Written to in place meanwhile (a name put in place later does not change these bytes).
        if (modifications_ != seen) {
          changed_ = true;
          KeepLastGood("it was written to while it was read");
          continue;
        }
        missingSince_.reset();
        // A rewrite in place starts by emptying the file, and that first change is the one a read
        // can see before its notice comes: an emptied file replaces one that was not only once it
        // has settled.
        if (attempt.content.empty() && cache_ && !cache_->empty &&
            !detail::SettledAt(attempt.identity, detail::RealtimeNowNs())) {
          const int64_t changedNs =
              std::max(Ns(attempt.identity.st_mtim), Ns(attempt.identity.st_ctim));
          const int64_t leftNs = changedNs + config_tuning::kSettledNs - detail::RealtimeNowNs();
          emptyCheck_ = Clock::now() + std::chrono::nanoseconds(std::max<int64_t>(leftNs, 0)) +
                        std::chrono::milliseconds(1);
          changed_ = true;  // looked at again then, or at the next notice
          return;
        }
        emptyCheck_.reset();
        Accept(attempt, readStartNs);
        continue;  // a newer version told of meanwhile is taken too
      }
    }
  }
}

void Settings::Pass() {
  if (notifyFd_ < 0) {
    const uint64_t before = Tickets();
    ReadSettled();
    nextPoll_ = std::chrono::steady_clock::now() + config_tuning::kPollInterval;
    RunWaiters(before);
    CheckPending();
    return;
  }
  const uint64_t before = Tickets();
  busy_.store(true, std::memory_order_seq_cst);
  DrainNotices();
  TakeChanges();
  if (missingSince_) {
    CheckPending();
    return;  // busy until a removed file has stayed away or come back
  }
  // What asked before this pass is answered; with nothing more told of, what asked since too.
  // More told of meanwhile is the next pass's.
  RunWaiters(NoticesQueued() ? before : Tickets());
  // A new version is checked while the reader still counts as busy: a command that comes meanwhile
  // waits for the check (and the LogLevel it sets); those above did not.
  CheckPending();
  const uint64_t upTo = Tickets();
  if (NoticesQueued()) return;
  busy_.store(false, std::memory_order_seq_cst);
  RunWaiters(upTo);
}

void Settings::Run() {
  while (!stop_.load(std::memory_order_acquire)) {
    int timeoutMs = -1;
    const auto now = std::chrono::steady_clock::now();
    auto msUntil = [&](std::chrono::steady_clock::time_point at) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
      return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
    };
    if (missingSince_) {
      timeoutMs = msUntil(*missingSince_ + config_tuning::kMissingQuiet);
    } else if (emptyCheck_) {
      timeoutMs = msUntil(*emptyCheck_);
    } else if (notifyFd_ < 0) {
      timeoutMs = msUntil(nextPoll_);
    }
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {notifyFd_, POLLIN, 0}};
    const int n = ::poll(fds, notifyFd_ >= 0 ? 2 : 1, timeoutMs);
    if (n < 0 && errno != EINTR) break;
    if (stop_.load(std::memory_order_acquire)) break;
    uint64_t wakes = 0;
    [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &wakes, sizeof wakes);
    try {
      Pass();
    } catch (const std::exception& e) {
      // Out of memory for a huge file, say: the version in force stays.
      LogCaughtError("configuration reader", e.what());
      busy_.store(false, std::memory_order_seq_cst);
      RunWaiters(Tickets());
    }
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
  if (content) {
    CheckVersion(identity, *content);
  } else {
    Log(LogLevel::kWarning, path_ + ": " + std::string(kNoFileWarning));
  }
}

void Settings::CheckVersion(const struct stat& identity, std::string_view text) {
  if (!logProblems_.load(std::memory_order_acquire)) return;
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

void Settings::ReadFailed(const std::string& error) {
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

}  // namespace korvane
