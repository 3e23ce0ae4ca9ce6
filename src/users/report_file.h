// ServerReport.txt: the [Users] section (each nick's last status) and [Basic] Topic.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "config/ini_file.h"

namespace korvane {

// Changes are queued (QueueUser, QueueTopic: a short wait on a small lock, never the disk) and
// written by the report's own writer thread soon after, so a burst of changes makes one rewrite
// and no caller ever waits for the disk. A write that fails is counted and its changes stay
// queued for the next attempt.
//
// A write that would leave the file's bytes exactly as they are is skipped. That is known, never
// guessed: from the bytes just read, or from the last document this object wrote (or read) while
// the file's identity (device, inode, size, modification and change times in ns) is still the one
// it had then. The identity alone is trusted only once the bytes have been read back at a moment
// when the file's timestamps were old enough that any later change must alter them.
class ReportFile {
 public:
  // Changes queued within `coalesce` of the first one go out in the same rewrite.
  explicit ReportFile(std::string path,
                      std::chrono::milliseconds coalesce = std::chrono::milliseconds(20));
  ~ReportFile();  // writes what is still queued
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  const std::string& path() const { return path_; }

  // Queue a change for the writer thread.
  // [Users] nick = "status;message". A nick that would not read back as itself is not written;
  // CR, LF and NUL in the message are written as spaces.
  void QueueUser(std::string_view nick, int status, std::string_view message);
  // [Basic] Topic = topic (CR, LF and NUL written as spaces).
  void QueueTopic(std::string_view topic);
  // Many QueueUser at once, under one hold of the queue lock.
  struct UserEntry {
    std::string nick;
    int status = 0;
    std::string message;
  };
  void QueueUsers(const std::vector<UserEntry>& entries);
  // [Users] lines of these nicks go (entries the users table no longer holds).
  void QueueUserRemovals(const std::vector<std::string>& nicks);
  // Waits until everything queued before the call has been written or has failed. True when the
  // queue is empty (nothing failed and stayed queued).
  bool Flush();
  uint64_t FailedWrites() const { return failedWrites_.load(std::memory_order_relaxed); }

  // True when the text can stand as an INI key and read back unchanged.
  static bool IsFaithfulKey(std::string_view key);
  // CR, LF and NUL replaced by spaces.
  static std::string SafeValue(std::string_view value);

 private:
  // The file's bytes as last written or read here, what they parse to, and the file's identity.
  struct Known {
    // User-provided so that std::optional<Known> sees it constructible inside this class.
    Known() {}
    struct stat identity {};
    std::string text;
    IniFile doc;
    bool verified = false;  // the identity alone now proves the bytes unchanged
    // Whether doc writes back as text (a value with spaces at its ends does not), once asked.
    std::optional<bool> stable;
    // Effective values (last line of a key in the last occurrence) of the sections asked about;
    // they view doc's strings, which do not change while known.
    std::unordered_map<std::string, std::unordered_map<std::string_view, std::string_view>> values;
  };

  struct Change {
    std::string section, key, value;
    bool remove = false;  // the key's lines go; value unused
  };
  // One read-change-write for all of them, in order. Throws on a failed read or write.
  void WriteAll(const std::vector<Change>& changes);
  void Queue(std::string_view section, std::string_view key, std::string value);
  void QueueLocked(std::string_view section, std::string_view key, std::string value,
                   bool remove = false) REQUIRES(queueMutex_);
  static std::string QueueKey(std::string_view section, std::string_view key);
  static std::string UserValue(int status, std::string_view message);  // "status;message"
  void RunWriter(std::stop_token stop);
  // True when the file holds known_->text now.
  bool UnchangedLocked() REQUIRES(mutex_);
  // True when setting the key would leave known_->doc as it is and doc writes back as the file's
  // bytes: the rewrite would change nothing.
  bool AlreadySetLocked(std::string_view section, std::string_view key, std::string_view value)
      REQUIRES(mutex_);
  // True when the key has no line in known_->doc and doc writes back as the file's bytes.
  bool AbsentLocked(std::string_view section, std::string_view key) REQUIRES(mutex_);
  // doc without any line of the keys that changes remove.
  static IniFile WithoutKeys(const IniFile& doc, const std::vector<Change>& changes);
  void RememberLocked(std::string text, IniFile doc, const struct stat& identity) REQUIRES(mutex_);

  std::string path_;
  const std::chrono::milliseconds coalesce_;

  // Lock rank 4 of 5 (docs/architecture.md), both of the report's locks: after the users table,
  // before a connection's output mutex, and never held together. Both are taken only inside this
  // class. The file lock holds every read-change-write of the file, so writers never lose each
  // other's changes; the queue lock is short and never held across the disk.
  Mutex mutex_;
  std::optional<Known> known_ GUARDED_BY(mutex_);

  Mutex queueMutex_;
  std::condition_variable_any queueChanged_;
  // In order; a key queued again replaces its value in place.
  std::vector<Change> queued_ GUARDED_BY(queueMutex_);
  // Where each queued section and key stands in queued_, so a change is queued in constant time
  // (the ping run queues every offline entry).
  std::unordered_map<std::string, std::size_t> queuedAt_ GUARDED_BY(queueMutex_);
  uint64_t queuedCount_ GUARDED_BY(queueMutex_) = 0;  // changes queued so far
  uint64_t doneCount_ GUARDED_BY(queueMutex_) = 0;    // of those, written or failed
  std::atomic<uint64_t> failedWrites_{0};
  std::jthread writer_ GUARDED_BY(queueMutex_);  // started at the first queued change
};

}  // namespace korvane
