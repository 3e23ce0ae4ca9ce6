// Where the chat writes its lines: straight to each connection, or gathered by the event loop's
// batch for the pass. Handlers and workers are given one and never care which.
#pragma once

#include <string_view>

#include "net/connection.h"

namespace korvane {

class LineSink {
 public:
  virtual ~LineSink() = default;
  // Queues one whole line for conn; false when conn is closing or over its cap (it is closed).
  virtual bool Write(Connection& conn, std::string_view line) = 0;
};

// Writes each line at once.
class DirectSink final : public LineSink {
 public:
  bool Write(Connection& conn, std::string_view line) override { return conn.Write(line); }
};

}  // namespace korvane
