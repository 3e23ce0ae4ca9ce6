// Reading an INI file whole, for tests that check what the server wrote (the server itself reads
// its files through Settings and ReportFile, which cache by identity).
#pragma once

#include <string>

#include "config/ini_file.h"

namespace korvane::testing {

// A missing file gives an empty document; a file that exists but cannot be read throws
// std::runtime_error.
IniFile LoadIniFile(const std::string& path);

}  // namespace korvane::testing
