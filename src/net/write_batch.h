// Gathers the lines written during one pass of an event loop and sends each connection's share
// with one write at the end of the pass, instead of one write per line: a burst of relayed lines
// or a broadcast costs a system call per recipient, not per line, and the sends happen after the
// handlers have released their locks. Lines still go out whole and in the order they were
// written, mixed correctly with lines that other threads write directly.
//
// A batch hands the sends to other loops' connections over to those loops when it holds many of
// them (kHandOffConnections): each loop then sends to its own. A line to many goes through a
// FanOut (net/line_sink.h) instead, which hands the line itself over.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include <string_view>

#include "net/connection.h"
#include "net/tuning.h"

namespace korvane {

class EventLoop;

// Thread safety: used by one thread at a time (the loop that owns it, or a worker's run).
class WriteBatch {
 public:
  // `home` is the event loop that owns the batch, if any.
  explicit WriteBatch(EventLoop* home = nullptr) : home_(home) {}
  ~WriteBatch() { Flush(); }
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;

  // Gathers one whole line for conn; false when conn is closing or over its cap (it is closed).
  bool Write(Connection& conn, std::string_view line);
  // The same, keeping the caller's reference when conn joins the batch.
  bool Write(std::shared_ptr<Connection>&& conn, std::string_view line);
  // The same for lines in a buffer shared with other connections: queued by reference.
  bool WriteShared(Connection& conn, SharedBytes bytes, std::size_t lines);
  // Sends what was gathered.
  void Flush();
  EventLoop* home() const { return home_; }

 private:
  void HandOff(std::vector<std::shared_ptr<Connection>>& conns);  // moved-out entries become null
  std::vector<std::shared_ptr<Connection>> conns_;
  EventLoop* home_;
};

}  // namespace korvane
