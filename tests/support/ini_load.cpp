/*
 * Parses what ReadWholeFile returns, or gives an empty document when it returns no content.
 */
#include "support/ini_load.h"

#include <optional>

#include "config/file_read.h"

namespace korvane::testing {

IniFile LoadIniFile(const std::string& path) {
  std::optional<std::string> content = detail::ReadWholeFile(path);
  return content ? IniFile::Parse(*content) : IniFile();
}

}  // namespace korvane::testing
