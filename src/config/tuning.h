// The numbers that tune how the configuration file is read, each with its reason. What the file
// means (its keys and defaults) is in setting_table.h; these only say when a read counts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace korvane::config_tuning {

// Without change notices (the fallback): a file counts as whole once it has not changed for this
// long. Config tools and editors write a file of this size in well under a millisecond; a tenth
// of a second is long enough to cover a writer that is descheduled mid-write on a busy host, and
// short enough that a command after an edit hardly waits.
inline constexpr std::chrono::milliseconds kQuiet{100};

// Without change notices: a file that keeps changing for this long is given up on, and the last
// whole version stays in force (logged). Bounds how long a command can wait for a file that a
// tool rewrites in a loop.
inline constexpr std::chrono::milliseconds kSettleLimit{500};

// File timestamps move in clock ticks (up to 10 ms on some file systems, 4 ms on ext4 with a
// 250 Hz kernel), so a same-size rewrite within the tick of a read keeps every identity field.
// A file whose timestamps are at least this much older than now has settled: any later change
// must show in them. Also how long an emptied file must stay empty before it replaces one that
// was not (a rewrite in place starts with an empty file).
inline constexpr int64_t kSettledNs = 2'000'000'000;

// With change notices: a removed file gives the defaults only once it has stayed away this long,
// since some editors save by removing the file and writing it anew.
inline constexpr std::chrono::milliseconds kMissingQuiet = kQuiet;

// With change notices: a change is visible in the file a moment before its notice is queued (the
// kernel queues it at the end of the write or truncate), so a read waits this long before it looks
// for notices that came while it read. Far longer than that end of a system call takes; short
// beside the time a command after an edit may wait.
inline constexpr std::chrono::microseconds kNoticeLag{1000};

// With change notices: how long a command waits at most for the reader to take a version it has
// been told of (a parse of a very long list); past it the command goes on with the version in
// force. A [Ban] list of a million entries parses in well under this.
inline constexpr std::chrono::milliseconds kPublishWaitLimit{5000};

// Without change notices the reader looks at the file's identity this often, so that an edit is
// in force soon even when no command asks.
inline constexpr std::chrono::milliseconds kPollInterval{1000};

}  // namespace korvane::config_tuning
