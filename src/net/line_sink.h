// Where the chat writes its lines: straight to each connection, or gathered by a write batch (the
// event loop's for its pass, or a worker's for its run). Handlers and workers are given one and
// never care which.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "net/connection.h"
#include "net/write_batch.h"

namespace korvane {

// A plain value, not an interface: no virtual call per line.
class LineSink {
 public:
  LineSink() = default;  // writes each line at once
  explicit LineSink(WriteBatch& batch) : batch_(&batch) {}
  // Also counts in `others` each line written to a connection other than `self`: what a client's
  // line makes others receive is what it costs against its command rate.
  LineSink(WriteBatch& batch, const Connection& self, std::size_t& others)
      : batch_(&batch), self_(&self), others_(&others) {}

  // Queues one whole line for conn; false when conn is closing or over its cap (it is closed).
  bool Write(Connection& conn, std::string_view line) const {
    if (others_ != nullptr && &conn != self_) ++*others_;
    return batch_ != nullptr ? batch_->Write(conn, line) : conn.Write(line);
  }
  // The same for a connection the caller holds a reference to, which a batch keeps instead of
  // taking one of its own.
  bool Write(std::shared_ptr<Connection>&& conn, std::string_view line) const {
    if (others_ != nullptr && conn.get() != self_) ++*others_;
    return batch_ != nullptr ? batch_->Write(std::move(conn), line) : conn->Write(line);
  }
  // A line of a broadcast to many: as Write, but a busy server may send it a little later,
  // together with the next ones (never after a later line to the same connection).
  bool WriteDeferred(Connection& conn, std::string_view line) const {
    if (others_ != nullptr && &conn != self_) ++*others_;
    return batch_ != nullptr ? batch_->WriteDeferred(conn, line) : conn.Write(line);
  }
  // Whole lines in a buffer many connections share: queued by reference, never copied.
  bool WriteShared(Connection& conn, SharedBytes lines) const {
    return batch_ != nullptr ? batch_->WriteShared(conn, std::move(lines))
                             : conn.WriteShared(std::move(lines));
  }

 private:
  WriteBatch* batch_ = nullptr;
  const Connection* self_ = nullptr;
  std::size_t* others_ = nullptr;
};

}  // namespace korvane
