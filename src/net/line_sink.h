// Where the chat writes its lines: straight to each connection, or gathered by a write batch (the
// event loop's for its pass, or a worker's for its run). Handlers and workers are given one and
// never care which.
#pragma once

#include <string_view>

#include "net/connection.h"
#include "net/write_batch.h"

namespace korvane {

// A plain value, not an interface: no virtual call per line.
class LineSink {
 public:
  LineSink() = default;  // writes each line at once
  explicit LineSink(WriteBatch& batch) : batch_(&batch) {}

  // Queues one whole line for conn; false when conn is closing or over its cap (it is closed).
  bool Write(Connection& conn, std::string_view line) const {
    return batch_ != nullptr ? batch_->Write(conn, line) : conn.Write(line);
  }

 private:
  WriteBatch* batch_ = nullptr;
};

}  // namespace korvane
