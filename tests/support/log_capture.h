// The server's log lines written while a capture lives, for tests that check what is logged.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace korvane::testing {

// The sink holds a pointer to this object, so a capture cannot be copied and must stay in place
// until its destructor has removed the sink.
class LogCapture {
 public:
  explicit LogCapture(LogLevel level = LogLevel::kInfo) {
    SetLogLevel(level);
    SetLogSink([this](LogLevel, std::string_view line) {
      std::lock_guard lock(mutex_);
      // The line is copied into a string, since the view need not outlive the call.
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    SetLogSink(nullptr);
    SetLogLevel(LogLevel::kInfo);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  bool Has(std::string_view part) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string All() const {
    std::string all;
    // Lines() takes the mutex and returns a copy; locking here as well would deadlock, as
    // std::mutex is not recursive.
    for (const std::string& line : Lines()) all += line + "\n";
    return all;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace korvane::testing
