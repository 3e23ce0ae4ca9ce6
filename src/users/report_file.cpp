#include "users/report_file.h"

#include <time.h>

#include <algorithm>
#include <cstdint>

#include "config/file_read.h"

namespace korvane {

namespace {

// Timestamps come from a clock that moves in ticks, so a change made within the same tick as ours
// that keeps the size would keep every identity field. Once the bytes have been read back this
// long after the file's timestamps, any later change must show in them.
constexpr int64_t kSettledNs = 2'000'000'000;

int64_t Ns(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

bool SameIdentity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         Ns(a.st_mtim) == Ns(b.st_mtim) && Ns(a.st_ctim) == Ns(b.st_ctim);
}

bool Settled(const struct stat& identity) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return std::max(Ns(identity.st_mtim), Ns(identity.st_ctim)) + kSettledNs < Ns(now);
}

}  // namespace

bool ReportFile::IsFaithfulKey(std::string_view key) {
  if (key.empty()) return false;
  if (static_cast<unsigned char>(key.front()) <= 0x20 ||
      static_cast<unsigned char>(key.back()) <= 0x20) {
    return false;
  }
  if (key.front() == ';' || key.front() == '[') return false;
  return key.find_first_of(std::string_view("=\r\n\0", 4)) == std::string_view::npos;
}

std::string ReportFile::SafeValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

void ReportFile::WriteUser(std::string_view nick, int status, std::string_view message) {
  if (!IsFaithfulKey(nick)) return;
  Write("Users", nick, std::to_string(status) + ";" + SafeValue(message));
}

void ReportFile::WriteTopic(std::string_view topic) { Write("Basic", "Topic", SafeValue(topic)); }

void ReportFile::Write(std::string_view section, std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  IniFile doc;
  if (known_ && UnchangedLocked()) {
    if (AlreadySetLocked(section, key, value)) return;
    doc = std::move(known_->doc);
    known_.reset();
  } else {
    known_.reset();
    struct stat identity {};
    std::optional<std::string> content = detail::ReadWholeFile(path_, &identity);
    if (content) doc = IniFile::Parse(*content);
    // The first rewrite drops comments and blank lines, so only a file that would come out the
    // same byte for byte counts as already written.
    if (content && doc.Get(section, key) == value && doc.Serialize() == *content) {
      RememberLocked(std::move(*content), std::move(doc), identity);
      return;
    }
  }
  doc.Set(section, key, value);
  doc.Save(path_);
  std::string text = doc.Serialize();
  struct stat identity {};
  // Parsed again rather than kept: the next rewrite reads what is in the file, and a value with
  // spaces at its ends reads back trimmed.
  if (::stat(path_.c_str(), &identity) == 0) RememberLocked(text, IniFile::Parse(text), identity);
}

bool ReportFile::UnchangedLocked() {
  struct stat now {};
  if (::stat(path_.c_str(), &now) != 0 || !SameIdentity(now, known_->identity)) return false;
  if (known_->verified) return true;
  struct stat after {};
  std::optional<std::string> content = detail::ReadWholeFile(path_, &after);
  if (!content || *content != known_->text || !SameIdentity(after, known_->identity)) return false;
  if (Settled(after)) known_->verified = true;
  return true;
}

bool ReportFile::AlreadySetLocked(std::string_view section, std::string_view key,
                                  std::string_view value) {
  if (!known_->stable) known_->stable = known_->doc.Serialize() == known_->text;
  if (!*known_->stable) return false;
  auto [entry, fresh] = known_->values.try_emplace(std::string(section));
  auto& values = entry->second;
  if (fresh) {
    const auto& sections = known_->doc.sections();
    auto last = std::find_if(sections.rbegin(), sections.rend(),
                             [&](const IniFile::Section& s) { return s.name == section; });
    if (last != sections.rend()) {
      for (const IniFile::Line& line : last->lines) {
        if (line.hasEquals) values[line.key] = line.value;  // the last line of a key wins
      }
    }
  }
  auto found = values.find(key);
  return found != values.end() && found->second == value;
}

void ReportFile::RememberLocked(std::string text, IniFile doc, const struct stat& identity) {
  known_.emplace();
  known_->identity = identity;
  known_->text = std::move(text);
  known_->doc = std::move(doc);
}

}  // namespace korvane
