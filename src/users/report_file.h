// ServerReport.txt: the [Users] section (each nick's last status) and [Basic] Topic.
#pragma once

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "config/ini_file.h"

namespace korvane {

// Thread safety: every read-change-write of the file happens under mutex_, so writers never lose
// each other's changes. Lock order: after the users-table lock, before any connection's output.
//
// A write that would leave the file's bytes exactly as they are is skipped. That is known, never
// guessed: from the bytes just read, or from the last document this object wrote (or read) while
// the file's identity (device, inode, size, modification and change times in ns) is still the one
// it had then. The identity alone is trusted only once the bytes have been read back at a moment
// when the file's timestamps were old enough that any later change must alter them.
class ReportFile {
 public:
  explicit ReportFile(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  // [Users] nick = "status;message". A nick that would not read back as itself is not written;
  // CR, LF and NUL in the message are written as spaces. Throws on a failed read or write.
  void WriteUser(std::string_view nick, int status, std::string_view message);
  // [Basic] Topic = topic (CR, LF and NUL written as spaces). Throws on a failed read or write.
  void WriteTopic(std::string_view topic);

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

  void Write(std::string_view section, std::string_view key, std::string_view value);
  // True when the file holds known_->text now.
  bool UnchangedLocked();
  // True when setting the key would leave known_->doc as it is and doc writes back as the file's
  // bytes: the rewrite would change nothing.
  bool AlreadySetLocked(std::string_view section, std::string_view key, std::string_view value);
  void RememberLocked(std::string text, IniFile doc, const struct stat& identity);

  std::string path_;
  std::mutex mutex_;
  std::optional<Known> known_;
};

}  // namespace korvane
