// Whole-file reading and file identities, shared by the INI loader, the settings cache and the
// report file.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace korvane::detail {

// The file's bytes, or nullopt when it does not exist. Throws std::runtime_error when it exists
// but cannot be opened or read. When identity is given it receives the open file's fstat, taken
// after the read, so a caller can tell whether the file changed while it was read.
std::optional<std::string> ReadWholeFile(const std::string& path, struct stat* identity = nullptr);

// The same without a throw, for readers that must not fail: false when the file exists but
// cannot be read, with *failure saying why ("cannot open <path>: <reason>"); true with *missing
// set when it does not exist.
bool TryReadWholeFile(const std::string& path, std::string& content, struct stat* identity,
                      bool* missing, std::string* failure);

// Device, inode, size, modification and change times in ns all equal.
bool SameIdentity(const struct stat& a, const struct stat& b);

// A file whose timestamps are at least config_tuning::kSettledNs older than `nowNs`
// (CLOCK_REALTIME) has settled: any later change must show in them.
bool SettledAt(const struct stat& identity, int64_t nowNs);
int64_t RealtimeNowNs();

}  // namespace korvane::detail
