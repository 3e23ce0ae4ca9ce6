#include "net/line_sink.h"

#include <exception>
#include <string>

#include "common/log.h"
#include "net/event_loop.h"
#include "net/tuning.h"

namespace korvane {

namespace {

// Per thread: whether its lists are in use (a fan-out inside another gets lists of its own), and
// whether they were since the last ReleaseIdleLists.
thread_local std::vector<FanOut::Share> tShares;
thread_local bool tSharesBusy = false;
thread_local bool tSharesUsed = false;

std::size_t ListBytes(const std::vector<FanOut::Share>& shares) {
  std::size_t bytes = shares.capacity() * sizeof(FanOut::Share);
  for (const FanOut::Share& share : shares) {
    bytes += share.ids.capacity() * sizeof(share.ids[0]) +
             share.peers.capacity() * sizeof(share.peers[0]);
  }
  return bytes;
}

void ReleaseLists() {
  NoteBufferFreed(ListBytes(tShares));  // counts towards the loops' next trim
  std::vector<FanOut::Share>().swap(tShares);
}

}  // namespace

PeerHandle::PeerHandle(Connection& conn) : conn_(conn.weak_from_this()), place_(conn.journalId()) {}

FanOut::FanOut(const LineSink& out) : out_(out) {
  if (tSharesBusy) {
    shares_ = new std::vector<Share>();
    owned_ = true;
  } else {
    tSharesBusy = true;
    tSharesUsed = true;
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
    return;
  }
  tSharesBusy = false;
  // A worker's run is once a minute: its lists go at once. A loop keeps them until its sweep.
  if (out_.batch_ == nullptr || out_.batch_->home() == nullptr) ReleaseLists();
}

void FanOut::ReleaseIdleLists() {
  if (!tSharesUsed && !tSharesBusy && !tShares.empty()) ReleaseLists();
  tSharesUsed = false;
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
    if (share.ids.empty()) continue;
    if (share.loop == nullptr || share.ids.size() < kHandOffConnections) {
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
