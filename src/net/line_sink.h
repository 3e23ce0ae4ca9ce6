// The one door for delivery: the chat writes every line through a LineSink, to one connection or,
// through a FanOut, to many. How a line gets there (straight to the socket, gathered by the
// loop's batch for its pass's end, or handed to the loops that own the recipients) is decided
// behind this door, never by the caller. Handlers and workers are given a sink and never care
// which.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "net/connection.h"
#include "net/write_batch.h"

namespace korvane {

// What the layer above keeps to reach a connection: opaque, the size of a weak reference and the
// connection's place in its loop, so a fan-out names the recipient without touching it.
class PeerHandle {
 public:
  PeerHandle() = default;
  // On the connection's own loop, once the loop holds it (the connect handler).
  explicit PeerHandle(Connection& conn);

  // The connection still exists (it may be closing).
  bool Live() const { return !conn_.expired(); }
  std::shared_ptr<Connection> Lock() const { return conn_.lock(); }
  // Never given a connection (an entry made without one), as opposed to one whose has gone.
  bool NeverSet() const {
    const std::weak_ptr<Connection> none;
    return !conn_.owner_before(none) && !none.owner_before(conn_);
  }

 private:
  friend class FanOut;
  std::weak_ptr<Connection> conn_;
  JournalId place_;
};

// How soon a line to many must go out. kNow: at the end of the pass (a channel message);
// kMayWait: a busy server may send it a little later, together with the next ones (never after a
// later line to the same connection): a broadcast of a status, the keep-alives.
enum class Pace { kNow, kMayWait };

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
  // To the connection of a handle; false when it has gone.
  bool Write(const PeerHandle& to, std::string_view line) const {
    auto conn = to.Lock();
    return conn && Write(std::move(conn), line);
  }
  // Whole lines in a buffer many connections share: queued by reference, never copied. `lines`
  // is how many it holds.
  bool WriteShared(Connection& conn, SharedBytes bytes, std::size_t lines) const {
    return batch_ != nullptr ? batch_->WriteShared(conn, std::move(bytes), lines)
                             : conn.WriteShared(std::move(bytes), lines);
  }

 private:
  friend class FanOut;
  WriteBatch* batch_ = nullptr;
  const Connection* self_ = nullptr;
  std::size_t* others_ = nullptr;
};

// One line to many connections, handed the recipients and the line once. Per loop that owns
// enough of them the line is kept once and that loop writes it to its own (the caller then does
// work per loop, not per recipient); a few go through the sink like any write.
//
// The handles must stay valid until Send (the caller holds the table they live in). Used by one
// thread; the lists it fills are that thread's, kept from one fan-out to the next.
class FanOut {
 public:
  explicit FanOut(const LineSink& out);
  ~FanOut();
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  void Add(const PeerHandle& to) {
    EventLoop* const loop = to.place_.loop;
    if (lastShare_ == nullptr || lastShare_->loop != loop) lastShare_ = &ShareOf(loop);
    lastShare_->ids.emplace_back(to.place_.slot, to.place_.generation);
    // Only a share too small for its loop's journal is written one by one.
    if (lastShare_->peers.size() < kHandOffConnections || loop == nullptr) {
      lastShare_->peers.push_back(&to);
    }
    ++count_;
  }
  bool empty() const { return count_ == 0; }
  // A loop's, at its sweep: gives back the lists of a thread that made no fan-out since the
  // last call (one to every user holds a few bytes per user until then).
  static void ReleaseIdleLists();
  // Sends line to everybody added; how many it was queued for (those gone are left out).
  std::size_t Send(std::string_view line, Pace pace);

  // One loop's recipients; loop null for connections in no loop. `peers` holds the first
  // kHandOffConnections of them (all of them without a loop).
  struct Share {
    EventLoop* loop = nullptr;
    JournalRecipients ids;
    std::vector<const PeerHandle*> peers;
  };

 private:
  Share& ShareOf(EventLoop* loop);
  std::size_t WriteEach(const Share& share, std::string_view line);

  const LineSink& out_;
  std::vector<Share>* shares_;  // the thread's, or owned when a fan-out runs inside another
  bool owned_ = false;
  Share* lastShare_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace korvane
