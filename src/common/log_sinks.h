// Where the server's log goes: stderr (--foreground, so journald or a terminal takes it) or
// syslog (the daemon). Either way lines pass through a writer thread: a Log call, often made under
// the users-table lock or a connection's output mutex, only queues its line and never waits for a
// pipe, a terminal or the syslog socket.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "common/log.h"
#include "common/mutex.h"

namespace korvane {

class LogWriter {
 public:
  using Emit = std::function<void(LogLevel level, std::string_view line)>;
  // At most maxQueued lines wait; past that lines are dropped and counted, and the next line
  // written says how many.
  explicit LogWriter(Emit emit, std::size_t maxQueued = 1024);
  ~LogWriter();  // writes what is queued, then ends the thread
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  void Push(LogLevel level, std::string_view line);
  // A sink for SetLogSink that pushes here; it must not outlive this writer.
  LogSink Sink();
  // Waits until every line pushed before the call has been written.
  void Drain();

 private:
  void Run(std::stop_token stop);

  const Emit emit_;
  const std::size_t maxQueued_;
  Mutex mutex_;  // leaf lock
  std::condition_variable_any changed_;
  std::deque<std::pair<LogLevel, std::string>> queue_ GUARDED_BY(mutex_);
  uint64_t pushed_ GUARDED_BY(mutex_) = 0;
  uint64_t written_ GUARDED_BY(mutex_) = 0;
  uint64_t dropped_ GUARDED_BY(mutex_) = 0;
  std::jthread thread_;
};

// "2024-05-01 12:00:00 info: line" on stderr, or "<6>info: line" when stderr is the journal
// (JOURNAL_STREAM set), so journald keeps the level.
void WriteStderrLine(LogLevel level, std::string_view line);

// Whether anything listens on the syslog socket (/dev/log): without it syslog(3) drops every line.
bool SyslogReachable();

// syslog, facility daemon, ident korvane-server; OpenSyslog first.
void OpenSyslog();
void WriteSyslogLine(LogLevel level, std::string_view line);

}  // namespace korvane
