#include "users/report_file.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <unordered_set>

#include "common/log.h"
#include "config/file_read.h"

namespace korvane {

// The ends are compared as unsigned bytes, so a nick starting with a byte of 0x80 or more passes
// while spaces and control characters are refused. The explicit length 4 keeps the NUL in the
// searched set.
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

ReportFile::ReportFile(std::string path, std::chrono::milliseconds coalesce)
    : path_(std::move(path)), coalesce_(coalesce) {}

// The stop request also ends the writer's timed waits, so the join lasts about as long as one last
// write attempt. If nothing was ever queued there is no thread to join.
ReportFile::~ReportFile() {
  if (writer_.joinable()) {
    writer_.request_stop();
    writer_.join();
  }
}

void ReportFile::QueueUser(std::string_view nick, int status, std::string_view message) {
  if (!IsFaithfulKey(nick)) return;
  Queue("Users", nick, UserValue(status, message));
}

void ReportFile::QueueTopic(std::string_view topic) { Queue("Basic", "Topic", SafeValue(topic)); }

void ReportFile::QueueUsers(const std::vector<UserEntry>& entries) {
  std::lock_guard lock(queueMutex_);
  for (const UserEntry& e : entries) {
    if (!IsFaithfulKey(e.nick)) continue;
    QueueLocked("Users", e.nick, UserValue(e.status, e.message));
  }
}

void ReportFile::QueueUserRemovals(const std::vector<std::string>& nicks) {
  if (nicks.empty()) return;
  std::lock_guard lock(queueMutex_);
  for (const std::string& nick : nicks) {
    if (IsFaithfulKey(nick)) QueueLocked("Users", nick, std::string(), /*remove=*/true);
  }
}

std::string ReportFile::UserValue(int status, std::string_view message) {
  return std::to_string(status) + ";" + SafeValue(message);
}

std::string ReportFile::QueueKey(std::string_view section, std::string_view key) {
  std::string text(section);
  text.push_back('\0');  // neither a section name nor a key holds one
  text.append(key);
  return text;
}

void ReportFile::Queue(std::string_view section, std::string_view key, std::string value) {
  std::lock_guard lock(queueMutex_);
  QueueLocked(section, key, std::move(value));
}

void ReportFile::QueueLocked(std::string_view section, std::string_view key, std::string value,
                             bool remove) {
  auto [at, fresh] = queuedAt_.try_emplace(QueueKey(section, key), queued_.size());
  if (!fresh) {
    queued_[at->second].value = std::move(value);
    queued_[at->second].remove = remove;
  } else {
    queued_.push_back(Change{std::string(section), std::string(key), std::move(value), remove});
  }
  ++queuedCount_;
  if (!writer_.joinable()) writer_ = std::jthread([this](std::stop_token stop) { RunWriter(stop); });
  queueChanged_.notify_all();
}

// With 3 changes queued so far, this waits for doneCount_ to reach 3. A failed attempt counts too,
// so a broken file gives false instead of a hang. Without a writer nothing was ever queued, and
// the wait ends at once.
bool ReportFile::Flush() {
  MutexLock lock(queueMutex_);
  const uint64_t target = queuedCount_;
  queueChanged_.wait(lock, [&] {
    queueMutex_.AssertHeld();
    return doneCount_ >= target || !writer_.joinable();
  });
  return queued_.empty();
}

void ReportFile::RunWriter(std::stop_token stop) {
  constexpr std::chrono::seconds kRetryPause{1};
  std::string lastError;  // of the failure logged last; empty once a write went through
  MutexLock lock(queueMutex_);
  for (;;) {
    queueChanged_.wait(lock, stop, [&] {
      queueMutex_.AssertHeld();
      return !queued_.empty();
    });
    if (queued_.empty()) return;  // stopping with nothing left
    // Whatever else comes within the window goes into the same rewrite.
    if (!stop.stop_requested()) queueChanged_.wait_for(lock, stop, coalesce_, [] { return false; });
    // The batch, the cleared index and upTo belong to one hold of the lock: changes arriving
    // during the write start a new queue from index 0 and have counts above upTo.
    std::vector<Change> changes;
    changes.swap(queued_);
    queuedAt_.clear();
    const uint64_t upTo = queuedCount_;
    lock.unlock();
    bool written = true;
    try {
      WriteAll(changes);
      if (!lastError.empty()) Log(LogLevel::kInfo, "report file " + path_ + " written again");
      lastError.clear();
    } catch (const std::exception& e) {
      written = false;
      const uint64_t failed = failedWrites_.fetch_add(1, std::memory_order_relaxed) + 1;
      // Retried every second: only a new reason is logged, not every retry.
      if (lastError != e.what()) {
        lastError = e.what();
        Log(LogLevel::kError, "report file write failed (" + std::to_string(failed) +
                                  " so far, retried each second): " + lastError);
      }
    }
    lock.lock();
    doneCount_ = upTo;
    if (!written) {
      // Kept for the next attempt, in front: a key queued meanwhile has the newer value.
      std::vector<Change> kept;
      // If A and B failed and B was queued again meanwhile, only A is kept and the newer B follows
      // it.
      for (Change& change : changes) {
        if (!queuedAt_.contains(QueueKey(change.section, change.key))) kept.push_back(std::move(change));
      }
      kept.insert(kept.end(), std::make_move_iterator(queued_.begin()),
                  std::make_move_iterator(queued_.end()));
      queued_.swap(kept);
      // Putting old entries in front shifts the positions, so the index is rebuilt before the lock
      // can be released.
      queuedAt_.clear();
      for (std::size_t i = 0; i < queued_.size(); ++i) {
        queuedAt_.emplace(QueueKey(queued_[i].section, queued_[i].key), i);
      }
    }
    queueChanged_.notify_all();
    if (!written) {
      // While stopping there is no retry, otherwise a file that can't be written would keep the
      // destructor waiting forever.
      if (stop.stop_requested()) return;
      // The predicate is always false, so newly queued changes don't cut the pause short; only a
      // stop request does.
      queueChanged_.wait_for(lock, stop, kRetryPause, [] { return false; });
    }
  }
}

void ReportFile::WriteAll(const std::vector<Change>& changes) {
  std::lock_guard lock(mutex_);
  IniFile doc;
  if (known_ && UnchangedLocked()) {
    const bool allSet = std::all_of(changes.begin(), changes.end(), [&](const Change& c) {
      mutex_.AssertHeld();
      return c.remove ? AbsentLocked(c.section, c.key) : AlreadySetLocked(c.section, c.key, c.value);
    });
    if (allSet) return;
    doc = std::move(known_->doc);
    known_.reset();
  } else {
    known_.reset();
    struct stat identity {};
    std::optional<std::string> content = detail::ReadWholeFile(path_, &identity);
    if (content) doc = IniFile::Parse(*content);
    // The first rewrite drops comments and blank lines, so only a file that would come out the
    // same byte for byte counts as already written.
    const bool allSet = std::all_of(changes.begin(), changes.end(), [&](const Change& c) {
      return c.remove ? !doc.Get(c.section, c.key) : doc.Get(c.section, c.key) == c.value;
    });
    if (content && allSet && doc.Serialize() == *content) {
      RememberLocked(std::move(*content), std::move(doc), identity);
      return;
    }
  }
  {
    IniFile::Editor editor(doc);  // the ping run sets thousands of keys in one rewrite
    for (const Change& change : changes) {
      if (!change.remove) editor.Set(change.section, change.key, change.value);
    }
  }
  if (std::any_of(changes.begin(), changes.end(), [](const Change& c) { return c.remove; })) {
    doc = WithoutKeys(doc, changes);
  }
  doc.Save(path_);
  std::string text = doc.Serialize();
  struct stat identity {};
  // Parsed again rather than kept: the next rewrite reads what is in the file, and a value with
  // spaces at its ends reads back trimmed.
  if (::stat(path_.c_str(), &identity) == 0) RememberLocked(text, IniFile::Parse(text), identity);
}

IniFile ReportFile::WithoutKeys(const IniFile& doc, const std::vector<Change>& changes) {
  // The document has no removal of its own: its text is filtered and read again, one pass each,
  // which costs what the rewrite costs anyway. Every line of such a key goes, in every occurrence
  // of its section, so no older line of it reads back.
  std::unordered_map<std::string_view, std::unordered_set<std::string_view>> gone;
  for (const Change& c : changes) {
    if (c.remove) gone[c.section].insert(c.key);
  }
  const std::string text = doc.Serialize();
  std::string kept;
  kept.reserve(text.size());
  const std::unordered_set<std::string_view>* keys = nullptr;
  IniFile::Tokenizer tokens(text);
  IniFile::Token token;
  while (tokens.Next(token)) {
    if (token.kind == IniFile::Token::Kind::kSection) {
      auto found = gone.find(token.name);
      keys = found == gone.end() ? nullptr : &found->second;
    } else if (keys != nullptr && token.hasEquals && keys->contains(token.key)) {
      continue;
    }
    kept.append(token.text).push_back('\n');
  }
  return IniFile::Parse(kept);
}

bool ReportFile::AbsentLocked(std::string_view section, std::string_view key) {
  (void)AlreadySetLocked(section, key, std::string_view());  // works out stable and the values
  if (!*known_->stable) return false;
  auto found = known_->values.find(std::string(section));
  return found != known_->values.end() && !found->second.contains(key);
}

// Needs known_ to be set. The cheap stat comes first; until the identity is verified, the bytes
// are read and compared as well.
bool ReportFile::UnchangedLocked() {
  struct stat now {};
  if (::stat(path_.c_str(), &now) != 0 || !detail::SameIdentity(now, known_->identity)) {
    return false;
  }
  if (known_->verified) return true;
  struct stat after {};
  std::optional<std::string> content = detail::ReadWholeFile(path_, &after);
  // The identity is compared again because the file may have changed between the first stat and
  // the read.
  if (!content || *content != known_->text || !detail::SameIdentity(after, known_->identity)) {
    return false;
  }
  if (detail::SettledAt(after, detail::RealtimeNowNs())) known_->verified = true;
  return true;
}

bool ReportFile::AlreadySetLocked(std::string_view section, std::string_view key,
                                  std::string_view value) {
  // Serializing the whole document is costly, so the answer is kept for later calls.
  if (!known_->stable) known_->stable = known_->doc.Serialize() == known_->text;
  if (!*known_->stable) return false;
  // The section's values are gathered at its first lookup. A missing section leaves an empty map,
  // so its keys count as not set.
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

// A new Known starts unverified and with no cached values, which matters because those would view
// the strings of the replaced document.
void ReportFile::RememberLocked(std::string text, IniFile doc, const struct stat& identity) {
  known_.emplace();
  known_->identity = identity;
  known_->text = std::move(text);
  known_->doc = std::move(doc);
}

}  // namespace korvane
