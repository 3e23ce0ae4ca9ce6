#include "net/line_sink.h"

#include <exception>
#include <string>

#include "common/log.h"
#include "net/event_loop.h"
#include "net/tuning.h"

namespace korvane {

namespace {

// Per thread: whether its lists are in use (a fan-out inside another gets lists of its own).
thread_local std::vector<FanOut::Share> tShares;
thread_local bool tSharesBusy = false;

}  // namespace

PeerHandle::PeerHandle(Connection& conn) : conn_(conn.weak_from_this()), place_(conn.journalId()) {}

FanOut::FanOut(const LineSink& out) : out_(out) {
  if (tSharesBusy) {
    shares_ = new std::vector<Share>();
    owned_ = true;
  } else {
    tSharesBusy = true;
    shares_ = &tShares;
    if (shares_->size() > kMaxKeptShares) shares_->clear();
    for (Share& share : *shares_) {
      share.ids.clear();
      share.peers.clear();
    }
  }
}

FanOut::~FanOut() {
  if (owned_) {
    delete shares_;
  } else {
    tSharesBusy = false;
  }
}

FanOut::Share& FanOut::ShareOf(EventLoop* loop) {
  for (Share& share : *shares_) {
    if (share.loop == loop) return share;
  }
  shares_->emplace_back();
  shares_->back().loop = loop;
  return shares_->back();
}

std::size_t FanOut::WriteEach(const Share& share, std::string_view line) {
  // A loop's batch gathers them for its pass's end. Any other thread writes at once: a batch of a
  // worker's long run would hold the connection's later lines back until the run ends.
  WriteBatch* const batch = out_.batch_ != nullptr && out_.batch_->home() != nullptr ? out_.batch_
                                                                                    : nullptr;
  std::size_t reached = 0;
  for (const PeerHandle* peer : share.peers) {
    auto conn = peer->conn_.lock();
    if (!conn) continue;
    if (out_.others_ != nullptr && conn.get() != out_.self_) ++*out_.others_;
    try {
      const bool queued = batch != nullptr ? batch->Write(*conn, line) : conn->Write(line);
      reached += queued ? 1 : 0;
    } catch (const std::exception& e) {
      // Out of memory queueing for this one: it ends, the others still get the line.
      conn->Abort();
      LogCaughtError("writing to " + conn->PeerAddress() + " failed, connection closed", e.what());
    }
  }
  return reached;
}

std::size_t FanOut::Send(std::string_view line, Pace pace) {
  std::size_t reached = 0;
  for (const Share& share : *shares_) {
    if (share.peers.empty()) continue;
    if (share.loop == nullptr || share.peers.size() < kHandOffConnections) {
      reached += WriteEach(share, line);
      continue;
    }
    // Kept once in the loop that owns them; that loop writes it to each.
    const std::size_t named = share.loop->PublishBroadcast(line, share.ids, pace == Pace::kNow);
    reached += named;
    if (out_.others_ == nullptr) continue;
    std::size_t others = named;
    if (out_.self_ != nullptr && out_.self_->loop() == share.loop) {
      for (const auto& [slot, generation] : share.ids) {
        if (out_.self_->HasJournalSlot(slot) && others > 0) --others;
      }
    }
    *out_.others_ += others;
  }
  return reached;
}

}  // namespace korvane
