// The numbers of the users layer that were chosen rather than given: limits, thresholds and sizes,
// each with why it is what it is and, for the tuned ones, what measured it (the runs are in
// docs/performance.md). The wire's own numbers are not here.
#pragma once

#include <cstddef>

#include "net/line_sink.h"  // kOutputHardCapBytes

namespace korvane {

// --- the user list a login is sent (users/login.h)
// The one burst that grows with what the server keeps, so it is held to half a connection's
// output cap: the other half stays for the lines that reach a new client while it reads the list.
// The offline entries give way (the oldest first), whatever MaxOfflineEntries says, so raising
// that setting can never make a login's reply pass the cap.
constexpr std::size_t kUserListBudgetBytes = kOutputHardCapBytes / 2;

// --- the user list kept ready (users/user_list.h)
// Records go into segments by their position in the table: positions p with the same
// p >> kListSegmentShift share one. 1024 records make about 200 KiB: few pieces per login, and
// few big allocations instead of many middle-sized ones among the records (those left the heap
// fragmented after a storm). A change rebuilds one segment, an arrival at most the newest.
constexpr unsigned kListSegmentShift = 10;

// --- a record's packed texts (users/record_texts.h)
// The block grows in steps, so a login storing its fields one after another reallocates a few
// times, not once per field; blocks come from the slabs (at most 704 bytes). The packing took 10 000
// idle connections from 2685 B resident each to 2283 B; the step was not measured on its own.
constexpr std::size_t kRecordTextsStep = 16;

}  // namespace korvane
