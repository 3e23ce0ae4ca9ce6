#include "users/report_file.h"

#include "config/ini_file.h"

namespace korvane {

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
  IniFile doc = IniFile::Load(path_);
  doc.Set(section, key, value);
  doc.Save(path_);
}

}  // namespace korvane
