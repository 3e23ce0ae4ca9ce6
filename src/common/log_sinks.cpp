/*
 * Takes log output off the calling threads: lines go into a bounded queue, and one writer thread
 * passes them in order to the emit function with the lock released. The counts of lines pushed and
 * written let a caller wait until its lines are out. Beside the queue stand the functions that
 * write a line to stderr or syslog, and a probe for the syslog socket.
 */
#include "common/log_sinks.h"

#include <paths.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvane {

LogWriter::LogWriter(Emit emit, std::size_t maxQueued)
    : emit_(std::move(emit)), maxQueued_(maxQueued) {
  // Started last, because Run uses the queue, mutex and condition at once.
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

LogWriter::~LogWriter() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void LogWriter::Push(LogLevel level, std::string_view line) {
  std::lock_guard lock(mutex_);
  if (queue_.size() >= maxQueued_) {
    // Not counted in pushed_, so Drain never waits for a line that will not be written.
    ++dropped_;
    return;
  }
  queue_.emplace_back(level, std::string(line));
  ++pushed_;
  // The writer and any Drain callers wait on the same condition, so waking just one could wake the
  // wrong one.
  changed_.notify_all();
}

LogSink LogWriter::Sink() {
  return [this](LogLevel level, std::string_view line) { Push(level, line); };
}

void LogWriter::Drain() {
  MutexLock lock(mutex_);
  // Fixed at entry, so later lines do not prolong the wait: with 7 pushed and 5 written, it ends
  // after two more.
  const uint64_t target = pushed_;
  changed_.wait(lock, [&] {
    mutex_.AssertHeld();
    return written_ >= target;
  });
}

void LogWriter::Run(std::stop_token stop) {
  MutexLock lock(mutex_);
  for (;;) {
    // After a stop request this no longer blocks, so the loop empties the queue and then returns.
    changed_.wait(lock, stop, [&] {
      mutex_.AssertHeld();
      return !queue_.empty();
    });
    if (queue_.empty()) return;  // stopping, everything written
    auto [level, line] = std::move(queue_.front());
    queue_.pop_front();
    const uint64_t dropped = dropped_;
    dropped_ = 0;
    lock.unlock();
    if (dropped > 0) {
      emit_(LogLevel::kWarning,
            std::to_string(dropped) + " log lines dropped: the log could not keep up");
    }
    emit_(level, line);
    lock.lock();
    // Counted only after emit_ has returned, so Drain cannot end while a line is still being
    // written.
    ++written_;
    changed_.notify_all();
  }
}

namespace {

int SyslogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return LOG_ERR;
    case LogLevel::kWarning:
      return LOG_WARNING;
    case LogLevel::kInfo:
      return LOG_INFO;
    case LogLevel::kDebug:
      return LOG_DEBUG;
  }
  return LOG_INFO;
}

}  // namespace

void WriteStderrLine(LogLevel level, std::string_view line) {
  static const bool toJournal = std::getenv("JOURNAL_STREAM") != nullptr;
  std::string out;
  if (toJournal) {
    out.push_back('<');
    out.append(std::to_string(SyslogPriority(level)));
    out.push_back('>');
  } else {
    char stamp[32] = {};
    const time_t now = ::time(nullptr);
    struct tm local {};
    ::localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
    out = stamp;
  }
  out.append(LogLevelName(level));
  out.append(": ");
  out.append(line);
  out.push_back('\n');
  // One write per line, so lines from this process never interleave in a shared pipe.
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
    if (n <= 0) return;  // nowhere to write: the line is lost, the server goes on
    done += static_cast<std::size_t>(n);
  }
}

bool SyslogReachable() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy leaves out the last byte, which the initializer set to zero, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, _PATH_LOG, sizeof addr.sun_path - 1);
  // The C library tries a datagram socket first and a stream one when the daemon takes only that.
  for (const int type : {SOCK_DGRAM, SOCK_STREAM}) {
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    // Kept before close can change errno.
    const int error = errno;
    ::close(fd);
    if (connected) return true;
    // EPROTOTYPE means the socket is there but of another type, so only then is the next type
    // worth a try.
    if (error != EPROTOTYPE) return false;
  }
  return false;
}

// openlog keeps the pointer to the name, which therefore has to live on, as a literal does.
// LOG_NDELAY connects now, not at the first line.
void OpenSyslog() { ::openlog("korvane-server", LOG_PID | LOG_NDELAY, LOG_DAEMON); }

// The line is an argument and not the format, so a % in it is plain text; the length is given
// because a string_view need not end in a zero byte.
void WriteSyslogLine(LogLevel level, std::string_view line) {
  ::syslog(SyslogPriority(level), "%.*s", static_cast<int>(line.size()), line.data());
}

}  // namespace korvane
