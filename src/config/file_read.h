// Whole-file reading shared by the INI loader and the settings cache.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace korvane::detail {

// The file's bytes, or nullopt when it does not exist. Throws std::runtime_error when it exists
// but cannot be opened or read. When identity is given it receives the open file's fstat, taken
// after the read, so a caller can tell whether the file changed while it was read.
std::optional<std::string> ReadWholeFile(const std::string& path, struct stat* identity = nullptr);

}  // namespace korvane::detail
