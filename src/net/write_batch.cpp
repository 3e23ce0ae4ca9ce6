#include "net/write_batch.h"

#include <algorithm>
#include <functional>
#include <span>

#include "net/event_loop.h"

namespace korvane {

namespace {

using Conns = std::vector<std::shared_ptr<Connection>>;

// Sorts the connections by their loop and calls share(loop, its connections) once per loop.
template <typename Fn>
void ForEachLoopShare(Conns& conns, Fn&& share) {
  std::sort(conns.begin(), conns.end(), [](const auto& a, const auto& b) {
    return std::less<EventLoop*>()(a->loop(), b->loop());
  });
  for (std::size_t begin = 0; begin < conns.size();) {
    EventLoop* loop = conns[begin]->loop();
    std::size_t end = begin + 1;
    while (end < conns.size() && conns[end]->loop() == loop) ++end;
    share(loop, std::span(conns).subspan(begin, end - begin));
    begin = end;
  }
}

}  // namespace

bool WriteBatch::Write(Connection& conn, std::string_view line) {
  bool joined = false;
  const bool ok = conn.Put(line, nullptr, 0, kBatchBytes, &joined);
  if (joined) conns_.push_back(conn.shared_from_this());
  return ok;
}

bool WriteBatch::Write(std::shared_ptr<Connection>&& conn, std::string_view line) {
  bool joined = false;
  const bool ok = conn->Put(line, nullptr, 0, kBatchBytes, &joined);
  if (joined) conns_.push_back(std::move(conn));
  return ok;
}

bool WriteBatch::WriteShared(Connection& conn, SharedBytes bytes, std::size_t lines) {
  bool joined = false;
  const bool ok = conn.Put({}, std::move(bytes), lines, 0, &joined);
  if (joined) conns_.push_back(conn.shared_from_this());
  return ok;
}

void WriteBatch::Flush() {
  if (conns_.empty()) return;
  // Taken out first: a flush never writes through this batch, but keep the list stable anyway.
  std::vector<std::shared_ptr<Connection>> conns;
  conns.swap(conns_);
  if (home_ != nullptr && conns.size() >= kHandOffConnections) HandOff(conns);
  for (auto& conn : conns) {
    if (conn) conn->SendQueued(true);
  }
  conns.clear();
  if (conns_.empty()) conns_.swap(conns);  // keep the capacity for the next pass
}

void WriteBatch::HandOff(std::vector<std::shared_ptr<Connection>>& conns) {
  // A loop's share goes to it when it is big enough, the rest stays here.
  ForEachLoopShare(conns, [&](EventLoop* loop, std::span<std::shared_ptr<Connection>> share) {
    if (loop != nullptr && loop != home_ && share.size() >= kHandOffConnections) {
      loop->PostFlush(share);
    }
  });
}

}  // namespace korvane
