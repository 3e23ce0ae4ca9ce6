/*
 * Sends log lines to one replaceable sink through a level check and a token bucket, and counts
 * caught errors. The sink, the level, the bucket and the drop counts share one process-wide state
 * under one mutex. Log decides under that mutex whether a line goes out and calls the sink after
 * releasing it, so a sink can be running on several threads at once.
 */
#include "common/log.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "common/mutex.h"

namespace korvane {

namespace {

struct LogState {
  // Leaf lock (docs/architecture.md): nothing else is taken under it; the sink runs after it.
  Mutex mutex;
  std::shared_ptr<const LogSink> sink GUARDED_BY(mutex);
  LogLevel level GUARDED_BY(mutex) = LogLevel::kInfo;
  double tokens GUARDED_BY(mutex) = kLogBurst;
  std::chrono::steady_clock::time_point refilled GUARDED_BY(mutex) =
      std::chrono::steady_clock::now();
  uint64_t droppedSinceLast GUARDED_BY(mutex) = 0;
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
  // An empty function becomes a null pointer, which Log and LogEnabled take as logging switched
  // off.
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
  return s.sink && level <= s.level;
}

void Log(LogLevel level, std::string_view line) {
  LogState& s = State();
  std::shared_ptr<const LogSink> sink;
  uint64_t dropped = 0;
  bool writeLine = true;
  {
    std::lock_guard lock(s.mutex);
    // A line filtered here costs no token and isn't counted as dropped.
    if (!s.sink || level > s.level) return;
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - s.refilled).count();
    s.refilled = now;
    // A quiet second adds 50 tokens, and the bucket never holds more than 200.
    s.tokens = std::min<double>(kLogBurst, s.tokens + seconds * kLogPerSecond);
    // The note about dropped lines takes a token of its own, so a flood gets no more lines out
    // than the rate allows; when only the note fits, this line is one of those the next counts.
    const double needed = s.droppedSinceLast > 0 ? 2 : 1;
    if (s.tokens < 1) {
      ++s.droppedSinceLast;
      ++s.droppedTotal;
      return;
    }
    // This copy keeps the sink alive if SetLogSink replaces it before the calls below.
    sink = s.sink;
    dropped = s.droppedSinceLast;
    // With 3 drops pending and 1.5 tokens, the note says 3, 0.5 tokens remain and this line starts
    // the next count at 1.
    if (s.tokens < needed) {
      s.tokens -= 1;
      writeLine = false;
      s.droppedSinceLast = 1;
      ++s.droppedTotal;
    } else {
      s.tokens -= needed;
      s.droppedSinceLast = 0;
    }
  }
  if (dropped > 0) {
    (*sink)(LogLevel::kWarning, std::to_string(dropped) + " log lines dropped by the rate limit");
  }
  if (!writeLine) return;
  std::string clean(line);
  for (char& c : clean) {
    // The cast keeps bytes from 0x80 up, such as UTF-8 text, which a signed char would make
    // negative and so replace.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  (*sink)(level, clean);
}

namespace {
std::atomic<uint64_t> caughtErrors{0};
}  // namespace

void LogCaughtError(std::string_view where, std::string_view what, LogLevel level) {
  const uint64_t n = caughtErrors.fetch_add(1, std::memory_order_relaxed) + 1;
  // The error is counted even when its level is off; the check only spares building the text.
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
