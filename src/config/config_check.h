// What the configuration file means, for --check-config and the running server's log: every
// setting in force with where it comes from, and every place where the reader's rules silently
// ignore text (an unknown or misspelt section or key, a number that does not parse, a section or
// key given twice, ...). The reader itself is untouched: this only explains what it does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace korvane {

struct ConfigProblem {
  bool error = false;  // would stop a start (a Port outside 0-65535, an address that is no IPv4)
  int line = 0;        // 1-based line in the file, 0 for the whole file
  std::string text;
};

struct SettingInForce {
  std::string key;
  std::string value;  // as the server uses it
  int line = 0;       // the line it comes from, 0 for the default
};

struct ListInForce {
  std::string section;
  int entries = 0;
  int line = 0;  // the section's line, 0 when absent
};

struct ConfigCheck {
  bool fileExists = false;
  std::vector<SettingInForce> settings;  // every [General] setting, in the documented order
  std::vector<ListInForce> lists;        // the five list sections
  std::vector<ConfigProblem> problems;   // in line order

  bool HasError() const;
};

ConfigCheck CheckConfigText(std::string_view text);
// A missing file means defaults, with a warning that says so; a file named on the command line
// (`named`) must exist, so then it is an error. A file that cannot be read gives one error.
ConfigCheck CheckConfigFile(const std::string& path, bool named = false);

// The warning for a configuration file that is not there (its path is put in front).
inline constexpr std::string_view kNoFileWarning = "no such file: every setting at its default";

// "path:12: warning: text", or "path: error: text" for the whole file.
std::string FormatProblem(std::string_view path, const ConfigProblem& problem);
// The whole report for --check-config, every line ending in '\n'.
std::string FormatCheck(std::string_view path, const ConfigCheck& check);

// "error", "warning", "info", "debug" (exactly); nullopt for anything else.
std::optional<LogLevel> ParseLogLevel(std::string_view text);

// True when the word-filter warning built from this format would fail, closing the sender's
// connection: any '%' form but one "%s" and "%%".
bool WarningFormatCloses(std::string_view format);

}  // namespace korvane
