// The numbers of the common layer that were chosen rather than given: limits, thresholds and sizes,
// each with why it is what it is and, for the tuned ones, what measured it (the runs are in
// docs/performance.md). The wire's own numbers are not here.
#pragma once

#include <chrono>
#include <cstddef>

namespace korvane {

// --- log (common/log.h)
// At most kLogBurst lines at once and kLogPerSecond a second on average, whatever the clients do:
// the burst keeps a start-up's configuration warnings whole, the rate bounds the log's growth.
constexpr int kLogPerSecond = 50;
constexpr int kLogBurst = 200;
// Each source (a client's address) also has a share of its own, so one host's flood leaves the
// rest of the budget to the others; past kLogSources tracked at once, new ones share one share.
constexpr int kLogPerSourcePerSecond = 10;
constexpr int kLogPerSourceBurst = 50;
constexpr std::size_t kLogSources = 4096;

// --- a limit that fires (common/limit_event.h)
// A limit met again and again logs one line per interval per limit, saying how often it fired
// meanwhile: an operator sees that it fires and from where, and no client can fill the log.
constexpr std::chrono::seconds kLimitLogInterval{10};

// --- the users table's lock (common/table_mutex.h)
// Look-ups count themselves in a cache line of their thread's, so the relay's look-ups do not
// move one reader word from core to core twice a line. Sixteen slots cover the loops (at most
// four) and the workers with room; threads beyond share a slot, counted. Measured, relay alone,
// three alternating pairs: 768-794 ns a line at 4.07-4.19 M lines/s, against 802-882 ns at
// 3.65-4.37 M with the one reader word; the login storm 146-198 ns against 164-184 ns.
constexpr std::size_t kTableReaderSlots = 16;

// --- the heap (common/heap.h)
// The C library keeps the last few freed blocks of each size under 1 KiB per thread, in use as
// far as the rest of its heap knows. Burst data (output buffers, the user list's segments, the
// journal's lines) is allocated at this size or more, so freeing it merges it with its free
// neighbours. Measured after a 10 000-user storm: blocks bordering 4 KiB of free memory 356
// before, 12 after; resident per idle connection 1198-1209 B before, 999-1042 B after.
constexpr std::size_t kUncachedHeapBytes = 1040;

// --- slabs (common/slab_pool.h)
// What lives as long as a connection (the connection, its record and texts, the map nodes) comes
// from slabs of one block size each, away from the buffers a login storm frees. A slab is a power
// of two so a block finds its slab by masking; blocks are whole granules, up to the largest size
// the slabs serve (above it, the heap). Measured, 10 000 idle connections: 2283 B resident per
// connection before the slabs, 1477 B with them (3000 idle: 5.0 MB of live blocks had held
// 11.5 MB resident, and a trim gave nothing back).
constexpr std::size_t kSlabBytes = 64u << 10;
constexpr std::size_t kSlabGranule = 16;
constexpr std::size_t kSlabPoolMaxBytes = 1024;

}  // namespace korvane
