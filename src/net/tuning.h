// Every number the net layer is tuned or bounded by, with its reason and, for the tuned ones, the
// measurement that set it (the runs are in docs/performance.md and docs/performance-log.md;
// `bench/` reproduces them). Nothing here changes a byte on the wire.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace korvane {

// --- input ---

// Longer input ends the connection: a bound on what one client makes the server buffer.
constexpr std::size_t kMaxLineBytes = 16384;
// Line reader buffer kept between reads; a long line or a burst makes it grow, and once all of it
// has been handled the excess goes back, so an idle connection holds little.
constexpr std::size_t kReaderKeepBytes = 4096;
// One recv per readable event takes at most this much (a stack buffer).
constexpr int kReadChunk = 16384;
// Lines handled per connection before the loop moves on to the others: fairness between a
// flooding client and the rest of its loop (tests/net/event_loop_fairness_test.cpp).
constexpr int kLinesPerWake = 32;
// A connection held for its command rate is counted and logged again only after this long
// without being held: one flooding client is one event, not one per line.
constexpr std::chrono::seconds kRateHoldEpisode{60};

// --- output caps ---

// The largest legitimate burst is the user list sent at login: one "113" line per record, about
// 150 bytes typically and under 600 at the field limits, so 16 MiB holds the whole list of a
// server with about 100 000 typical records. The hard cap bounds the bytes a connection holds a
// copy of; shared bytes (the user list) are held once for everybody and count only towards the
// soft cap and the lag.
constexpr std::size_t kOutputHardCapBytes = 16u << 20;
// Above it the client's own input waits.
constexpr std::size_t kOutputSoftCapBytes = 1u << 20;
// A client whose output stays above kOutputLagBytes for a whole grace and that took less than
// kLagProgressBytes of it meanwhile is not reading and is dropped: many such connections must not
// each hold up to the soft cap for ever. One that took more is given another grace, so a slow but
// steady reader (a big user list over a thin link) stays; 64 KiB in 15 s is about 4 KiB/s, slower
// than any link that can carry a login's user list at all.
constexpr std::chrono::milliseconds kSoftCapGrace{15000};
constexpr std::size_t kOutputLagBytes = 256u << 10;
constexpr std::size_t kLagProgressBytes = 64u << 10;
// Output buffer a busy connection keeps between writes; more goes back once sent, the rest once
// the connection has gone idle.
constexpr std::size_t kOutputKeepBytes = 16u << 10;
// Queued output kept after a close, sent for at most this long.
constexpr std::chrono::milliseconds kDrainLimit{2000};
// One gathered send (sendmsg) takes at most this many pieces of queued output.
constexpr std::size_t kMaxPiecesPerSend = 64;

// --- delivery ---

// A batch gathers at most this much for one connection before it sends at once: a batch never
// holds much memory or delays a long reply.
constexpr std::size_t kBatchBytes = 64u << 10;
// A fan-out hands a loop its share (kept once in that loop's journal) from this many of its
// connections; fewer go through the sink, which is quicker than waking another loop. A batch's
// own sends to another loop's connections are handed over from the same count. Set when the
// hand-off was built: a channel fan-out to 500 members ran on every loop instead of one; below
// about 30 recipients the wake-up costs more than the sends it moves.
constexpr std::size_t kHandOffConnections = 32;
// Broadcast lines that may wait (Pace::kMayWait) wait at most this long in a busy loop; an idle
// loop sends them when about to block. 20 ms instead of 5: the login storm 612 -> 426 ns of CPU a
// line received, eight alternating runs each (docs/performance.md, "kDeferMaxAge").
constexpr std::chrono::milliseconds kDeferMaxAge{20};
// A loop whose last sends of broadcast lines carried this many each, and to which the next comes
// within kJournalBurstGap of them (a login storm), lets them wait kDeferMaxAge even when idle; a
// lone broadcast still goes at once (tests/net/broadcast_journal_test.cpp).
constexpr uint64_t kJournalBurst = 4;
constexpr std::chrono::milliseconds kJournalBurstGap{kDeferMaxAge / kJournalBurst};
// A thread's fan-out lists keep no more than this many loops (loops come and go in tests).
constexpr std::size_t kMaxKeptShares = 64;

// --- the loops ---

// The longest an idle loop sleeps: its sweep (login timeouts, soft caps, drains) runs this often.
// An epoll timeout of 250 ms or none made no difference that shows in the round trip (1 us).
constexpr int kIdleWaitMs = 250;
// Events taken by one epoll_wait.
constexpr int kMaxEvents = 256;
// A loop gives freed memory back to the system at most this often, once 64 KiB of output
// buffers were freed (many small buffers freed by a crowd going idle add up as one big one).
constexpr std::chrono::milliseconds kTrimInterval{1000};
constexpr std::size_t kTrimAfterFreedBytes = 64u << 10;
// The loop group (net/loop_group.h): gathered on one thread, the loops spread out when their
// passes fill kSpreadBusy of a kSpreadWindow; spread, they gather again when all of them together
// were busy less than kGatherBusy of one thread over kGatherWindow. At the fixed-rate relay the
// gathered thread's passes fill 63-78 % of its time and it stays gathered; the relay, the
// fan-outs and the storms spread within their first 50 ms.
constexpr std::chrono::milliseconds kSpreadWindow{50};
constexpr double kSpreadBusy = 0.9;
constexpr std::chrono::milliseconds kGatherWindow{1000};
constexpr double kGatherBusy = 0.8;

// --- accepting and limits ---

// The listen backlog: kept as the server has always had it (the login storms count its
// overflows, each a client's SYN retried a second later).
constexpr int kListenBacklog = 15;
// The limits (connections per address, command rate, login timeout, queued output) are read this
// often from the configuration. (How often a limit that fires is logged is LimitEvent's.)
constexpr std::chrono::seconds kLimitsReadEvery{1};

}  // namespace korvane
