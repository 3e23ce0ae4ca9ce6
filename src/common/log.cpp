/*
 * Passes log lines to one replaceable sink under two token limits, one for all lines together and
 * one per source. A line is first checked against the level, then the buckets are refilled and
 * charged under the state's lock, and the escaped text reaches the sink after the lock is
 * released. Refused lines are counted, and the count goes out as a warning of its own. The sink,
 * level, buckets and drop counts share one process-wide state, while the count of caught errors is
 * a separate atomic.
 */
#include "common/log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/mutex.h"

namespace korvane {

namespace {

using Steady = std::chrono::steady_clock;

// Tokens for lines: refilled at `rate` a second up to `burst`.
struct Bucket {
  // Fractional, so that short gaps between lines still earn their part: at 5 a second, 0.1 seconds
  // add 0.5 of a token.
  double tokens;
  Steady::time_point refilled;
  void Refill(Steady::time_point now, double rate, double burst) {
    const double seconds = std::chrono::duration<double>(now - refilled).count();
    refilled = now;
    tokens = std::min(burst, tokens + seconds * rate);
  }
  // Full again by now: nothing to remember.
  bool IdleSince(Steady::time_point now, double rate, double burst) const {
    return tokens + std::chrono::duration<double>(now - refilled).count() * rate >= burst;
  }
};

struct LogState {
  // Leaf lock (docs/architecture.md): nothing else is taken under it; the sink runs after it.
  Mutex mutex;
  // Shared, so a thread that is still writing keeps the old sink alive when SetLogSink puts in
  // another. The old sink may therefore still be called for a moment after SetLogSink has
  // returned.
  std::shared_ptr<const LogSink> sink GUARDED_BY(mutex);
  LogLevel level GUARDED_BY(mutex) = LogLevel::kInfo;
  Bucket all GUARDED_BY(mutex){kLogBurst, std::chrono::steady_clock::now()};
  std::unordered_map<std::string, Bucket> sources GUARDED_BY(mutex);
  Bucket otherSources GUARDED_BY(mutex){kLogPerSourceBurst, std::chrono::steady_clock::now()};
  std::chrono::steady_clock::time_point lastNote GUARDED_BY(mutex){};
  // Set back to 0 by each note, whereas droppedTotal only grows.
  uint64_t droppedSinceNote GUARDED_BY(mutex) = 0;
  uint64_t droppedTotal GUARDED_BY(mutex) = 0;
};

LogState& State() {
  static LogState* state = new LogState();  // never destroyed: threads may log at exit
  return *state;
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarning:
      return "warning";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      return "debug";
  }
  return "info";
}

void SetLogSink(LogSink sink) {
  // An empty function is stored as a null pointer, which is what LogEnabled and LogFrom test for.
  auto shared = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  s.sink = std::move(shared);
}

void SetLogLevel(LogLevel level) {
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  s.level = level;
}

bool LogEnabled(LogLevel level) {
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  // Lower values are more severe: with the level at kWarning, kError and kWarning pass and kInfo
  // does not.
  return s.sink && level <= s.level;
}

std::string EscapeLogText(std::string_view text, std::string_view also) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte <= 0x7e && also.find(c) == std::string_view::npos) {
      out.push_back(c);
    } else {
      // The high four bits come first, so byte 0x1b becomes \x1B.
      out.append("\\x").push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    }
  }
  return out;
}

namespace {

// The bucket of a source, under the state's lock: its own while fewer than kLogSources are
// tracked (idle ones are forgotten first), else the one that every further source shares.
Bucket& SourceBucket(LogState& s, std::string_view source, Steady::time_point now)
    REQUIRES(s.mutex) {
  auto it = s.sources.find(std::string(source));
  if (it != s.sources.end()) return it->second;
  // The whole table is scanned only when it is full, since the scan runs under the lock that every
  // logging thread needs.
  if (s.sources.size() >= kLogSources) {
    std::erase_if(s.sources, [&](const auto& entry) {
      return entry.second.IdleSince(now, kLogPerSourcePerSecond, kLogPerSourceBurst);
    });
    if (s.sources.size() >= kLogSources) return s.otherSources;
  }
  // A new bucket starts full, so forgetting a full one and making it again gives the source
  // nothing extra. The reference is good only while the lock is held, as a later call may erase
  // the entry.
  return s.sources.emplace(std::string(source), Bucket{kLogPerSourceBurst, now}).first->second;
}

void LogFrom(LogLevel level, std::string_view line, const std::string_view* source) {
  LogState& s = State();
  std::shared_ptr<const LogSink> sink;
  uint64_t dropped = 0;
  bool writeLine = false;
  {
    std::lock_guard lock(s.mutex);
    // These lines return before a bucket is touched, so they cost no token and do not count as
    // dropped.
    if (!s.sink || level > s.level) return;
    const auto now = Steady::now();
    s.all.Refill(now, kLogPerSecond, kLogBurst);
    Bucket* own = nullptr;
    if (source != nullptr) {
      own = &SourceBucket(s, *source, now);
      own->Refill(now, kLogPerSourcePerSecond, kLogPerSourceBurst);
    }
    // Both buckets must have a token before either is charged, so a line refused for its source
    // takes nothing from the shared budget.
    if (s.all.tokens >= 1 && (own == nullptr || own->tokens >= 1)) {
      s.all.tokens -= 1;
      if (own != nullptr) own->tokens -= 1;
      writeLine = true;
    } else {
      ++s.droppedSinceNote;
      ++s.droppedTotal;
    }
    // The note costs no token, and comes at most once a second.
    if (s.droppedSinceNote > 0 && (s.lastNote == Steady::time_point{} ||
                                   now - s.lastNote >= std::chrono::seconds(1))) {
      // The first drop is noted at once, as 1. If 300 more fall within the next second, the first
      // line after it brings a note of 300, or of 301 if it is refused too.
      dropped = std::exchange(s.droppedSinceNote, 0);
      s.lastNote = now;
    }
    // A refused line can still carry the note, so a flood is reported even while no line gets
    // through.
    if (!writeLine && dropped == 0) return;
    sink = s.sink;
  }
  // Several threads can be here at once, so a sink must bear concurrent calls, and lines may reach
  // it in another order than they passed the limit.
  if (dropped > 0) {
    (*sink)(LogLevel::kWarning, std::to_string(dropped) + " log lines dropped by the rate limit");
  }
  if (writeLine) (*sink)(level, EscapeLogText(line));
}

}  // namespace

void Log(LogLevel level, std::string_view line) { LogFrom(level, line, nullptr); }

void Log(LogLevel level, std::string_view line, std::string_view source) {
  LogFrom(level, line, &source);
}

namespace {
std::atomic<uint64_t> caughtErrors{0};
}  // namespace

void LogCaughtError(std::string_view where, std::string_view what, LogLevel level) {
  // Counted before the level check and the rate limit, so the numbers seen in the log can have
  // gaps.
  const uint64_t n = caughtErrors.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!LogEnabled(level)) return;
  Log(level, std::string(where) + ": " + std::string(what) + " (error " + std::to_string(n) +
                 " caught so far)");
}

uint64_t CaughtErrors() { return caughtErrors.load(std::memory_order_relaxed); }

uint64_t LogLinesDropped() {
  LogState& s = State();
  std::lock_guard lock(s.mutex);
  return s.droppedTotal;
}

}  // namespace korvane
