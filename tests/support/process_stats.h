// What the tests, the load tool and the soak read about a running process from /proc: its memory,
// its CPU time, its descriptors. Each reads "" as unknown and says -1, since the process may end
// while its entries are read.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <string_view>

namespace korvane::testing {

// A "Key:" line of /proc/<pid>/status in KiB (key with its colon, "VmRSS:"), -1 when unknown.
long StatusKiB(pid_t pid, std::string_view key);
// Resident memory: all of it; its anonymous part (the heap, the slabs, the stacks, without the
// pages of code and libraries that every process running them shares); the peak so far.
inline long RssKiB(pid_t pid) { return StatusKiB(pid, "VmRSS:"); }
inline long AnonRssKiB(pid_t pid) { return StatusKiB(pid, "RssAnon:"); }
inline long PeakRssKiB(pid_t pid) { return StatusKiB(pid, "VmHWM:"); }

// CPU time the process has used so far (all its live threads, user + system) in ns, -1 when
// unknown. Per-thread schedstat where the kernel has it (far finer than the clock ticks of
// /proc/<pid>/stat, which are the fallback).
int64_t CpuNs(pid_t pid);

// Open descriptors (-1 when the process is gone); the count once it has stopped changing
// (connections closing on their own settle).
long FdCount(pid_t pid);
long SettledFdCount(pid_t pid);

// Raises this process's descriptor limit (inherited by what it starts later) to at least want;
// false when the hard limit does not allow it. RaiseFileLimitToMax lifts it to the hard limit and
// returns the limit now in force.
bool RaiseFileLimit(rlim_t want);
rlim_t RaiseFileLimitToMax();

}  // namespace korvane::testing
