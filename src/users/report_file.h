// ServerReport.txt: the [Users] section (each nick's last status) and [Basic] Topic.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace korvane {

// Thread safety: every read-change-write of the file happens under mutex_, so writers never lose
// each other's changes. Lock order: after the users-table lock, before any connection's output.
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
  void Write(std::string_view section, std::string_view key, std::string_view value);

  std::string path_;
  std::mutex mutex_;
};

}  // namespace korvane
