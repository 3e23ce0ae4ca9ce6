#include "net/loop_group.h"
#include "net/tuning.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace korvane {

LoopGroup::LoopGroup(ConnectionHandlers& handlers, int loopCount, NetLimiter* limiter,
                     LoopGroupTuning tuning)
    : tuning_(tuning) {
  if (loopCount < 1) loopCount = 1;
  for (int i = 0; i < loopCount; ++i) {
    loops_.push_back(std::make_unique<EventLoop>(handlers, limiter));
  }
  const bool gather = tuning_.gather && loops_.size() > 1;
  std::lock_guard lock(mutex_);
  runner_.assign(loops_.size(), gather ? Runner::kFirst : Runner::kOwn);
  runner_[0] = Runner::kFirst;
  mine_.assign(loops_.size(), false);
  waits_.assign(loops_.size(), 0);
  sendFirst_.assign(loops_.size(), 0);
  ready_.assign(loops_.size(), 0);
  passEvents_.resize(EventLoop::kMaxEvents);
  // A server starts quiet: every loop on the first thread.
  for (std::size_t k = 0; k < loops_.size(); ++k) {
    if (runner_[k] == Runner::kFirst) Add(k);
  }
  gathering_ = gather;
}

LoopGroup::~LoopGroup() {
  Join();
}

// The first thread waits on loop 0's own epoll, which holds the other loops' epolls while they are
// gathered: loop 0's events then cost one wait, not a wait and a take.
void LoopGroup::Add(std::size_t k) {
  if (k > 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = k;  // a loop's mark: never a connection's address, nor the wake-up's null
    if (::epoll_ctl(loops_[0]->epollFd(), EPOLL_CTL_ADD, loops_[k]->epollFd(), &ev) != 0) {
      throw std::runtime_error(std::string("event loops: ") + std::strerror(errno));
    }
  }
  mine_[k] = true;
  gathered_.store(static_cast<std::size_t>(std::count(mine_.begin(), mine_.end(), true)),
                  std::memory_order_release);
}

void LoopGroup::Start() {
  if (!threads_.empty()) return;
  threads_.emplace_back([this] { RunFirst(); });
  for (std::size_t k = 1; k < loops_.size(); ++k) threads_.emplace_back([this, k] { RunOwn(k); });
}

void LoopGroup::Join() {
  if (threads_.empty()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& loop : loops_) loop->RequestStop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

uint64_t LoopGroup::TotalBusyNs() const {
  uint64_t total = 0;
  for (const auto& loop : loops_) total += loop->BusyNs();
  return total;
}

void LoopGroup::RunOwn(std::size_t k) {
  EventLoop& loop = *loops_[k];
  for (;;) {
    {
      MutexLock lock(mutex_);
      changed_.wait(lock, [&] {
        mutex_.AssertHeld();
        return stopping_ || runner_[k] == Runner::kOwn;
      });
      if (runner_[k] != Runner::kOwn) return;  // stopping: the first thread closes it
    }
    const bool handBack =
        loop.RunUntil([this] { return gatherRequested_.load(std::memory_order_acquire); });
    if (handBack) {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        runner_[k] = Runner::kFirst;
        handedBack_.store(true, std::memory_order_release);
        loops_[0]->Wake();
        continue;
      }
    }
    loop.CloseHeld();
    return;
  }
}

void LoopGroup::TakeHandedBack() {
  if (!handedBack_.exchange(false, std::memory_order_acq_rel)) return;
  bool giveBack = false;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t k = 1; k < loops_.size(); ++k) {
      if (runner_[k] != Runner::kFirst || mine_[k]) continue;
      if (gathering_) {
        Add(k);
      } else {
        runner_[k] = Runner::kOwn;  // came back after the group spread out again
        giveBack = true;
      }
    }
  }
  if (giveBack) changed_.notify_all();
}

void LoopGroup::Spread() {
  gathering_ = false;
  gatherRequested_.store(false, std::memory_order_release);
  {
    std::lock_guard lock(mutex_);
    for (std::size_t k = 1; k < loops_.size(); ++k) {
      if (!mine_[k]) continue;
      ::epoll_ctl(loops_[0]->epollFd(), EPOLL_CTL_DEL, loops_[k]->epollFd(), nullptr);
      mine_[k] = false;
      runner_[k] = Runner::kOwn;
    }
  }
  gathered_.store(1, std::memory_order_release);
  spreads_.fetch_add(1, std::memory_order_relaxed);
  changed_.notify_all();
}

void LoopGroup::RequestGather() {
  gathering_ = true;
  for (std::size_t k = 1; k < loops_.size(); ++k) loops_[k]->TakeFanOut();  // older ones are done
  gatherRequested_.store(true, std::memory_order_release);
  for (std::size_t k = 1; k < loops_.size(); ++k) loops_[k]->Wake();
  gathers_.fetch_add(1, std::memory_order_relaxed);
}

void LoopGroup::Decide(std::chrono::steady_clock::time_point now) {
  // The share of the window that the loops' passes filled; starts the next window.
  auto takeShare = [&] {
    const uint64_t busy = TotalBusyNs();
    const auto elapsed = std::chrono::nanoseconds(now - windowStart_).count();
    const double share = elapsed > 0 ? static_cast<double>(busy - windowBusy_) /
                                           static_cast<double>(elapsed)
                                     : 0.0;
    windowStart_ = now;
    windowBusy_ = busy;
    return share;
  };
  if (gathering_) {
    // A fan-out to the other loops' connections is theirs to send, each on its own thread.
    for (std::size_t k = 1; k < loops_.size(); ++k) {
      if (loops_[k]->TakeFanOut()) {
        Spread();
        takeShare();
        return;
      }
    }
    if (now - windowStart_ >= tuning_.spreadWindow && takeShare() >= tuning_.spreadBusy) Spread();
    return;
  }
  if (now - windowStart_ >= tuning_.gatherWindow && takeShare() < tuning_.gatherBusy) {
    RequestGather();
  }
}

int LoopGroup::PlanGathered(bool& anySendFirst) {
  int wait = kIdleWaitMs;
  anySendFirst = false;
  for (std::size_t k = 0; k < loops_.size(); ++k) {
    sendFirst_[k] = 0;
    if (!mine_[k]) continue;
    bool send = false;
    waits_[k] = loops_[k]->PlanWait(send);
    sendFirst_[k] = send;
    anySendFirst = anySendFirst || send;
    wait = std::min(wait, waits_[k]);
  }
  return wait;
}

bool LoopGroup::GatheredIteration() {
  const std::size_t count = loops_.size();
  const auto planned = std::chrono::steady_clock::now();
  bool anySendFirst = false;
  const int wait = PlanGathered(anySendFirst);
  // Loop 0's events and the other loops' marks come in one wait.
  EventLoop& first = *loops_[0];
  epoll_event events[EventLoop::kMaxEvents];
  int n = 0;
  if (anySendFirst && wait > 0) {
    n = first.TakeEvents(events, EventLoop::kMaxEvents, 0);
    if (n == 0) {
      // About to block: what waits in each loop goes out first, as each would send it.
      for (std::size_t k = 0; k < count; ++k) {
        if (sendFirst_[k]) loops_[k]->SendWaiting();
        sendFirst_[k] = 0;
      }
      n = first.TakeEvents(events, EventLoop::kMaxEvents, wait);
    }
  } else {
    n = first.TakeEvents(events, EventLoop::kMaxEvents, wait);
  }
  if (n < 0 && errno != EINTR) return false;
  std::fill(ready_.begin(), ready_.end(), 0);
  int own = 0;
  for (int i = 0; i < n; ++i) {
    const uint64_t mark = events[i].data.u64;
    if (mark > 0 && mark < count) {
      ready_[static_cast<std::size_t>(mark)] = 1;
    } else {
      events[own++] = events[i];  // loop 0's own: a connection or its wake-up
    }
  }
  const auto woke = std::chrono::steady_clock::now();
  for (std::size_t k = 0; k < count; ++k) {
    if (!mine_[k]) continue;
    EventLoop& loop = *loops_[k];
    const bool due = woke >= planned + std::chrono::milliseconds(waits_[k]);
    if (k == 0 && (own > 0 || due)) {
      loop.RunPass(events, own);
    } else if (k > 0 && (ready_[k] || due)) {
      const int taken = loop.TakeEvents(passEvents_.data(), EventLoop::kMaxEvents, 0);
      if (taken < 0 && errno != EINTR) return false;
      loop.RunPass(passEvents_.data(), std::max(taken, 0));
    } else if (sendFirst_[k]) {
      loop.SendWaiting();  // nothing for it in this pass: it would be about to block
    }
  }
  return true;
}

void LoopGroup::RunFirst() {
  EventLoop& first = *loops_[0];
  windowStart_ = std::chrono::steady_clock::now();
  windowBusy_ = TotalBusyNs();
  bool failed = false;
  if (!tuning_.gather || loops_.size() == 1) {
    // Never gathered: loop 0 is the first thread's alone, like any other loop's thread.
    failed = !first.RunUntil(nullptr) && !first.StopRequested();
  }
  while (!failed && !first.StopRequested()) {
    const bool alone = !gathering_ && gathered_.load(std::memory_order_relaxed) == 1;
    if (alone) {
      // Spread: loop 0 waits on its own epoll, and looks up now and then.
      const auto nextLook = windowStart_ + tuning_.gatherWindow;
      const bool looked = first.RunUntil([&] {
        return handedBack_.load(std::memory_order_acquire) || first.LastPassEnd() >= nextLook;
      });
      if (!looked) {
        failed = !first.StopRequested();
        break;
      }
    } else if (!GatheredIteration()) {
      failed = true;
      break;
    }
    TakeHandedBack();
    Decide(std::chrono::steady_clock::now());
  }
  if (failed) {
    // The epoll failed: nothing can be served any more, so every loop is ended as at a stop.
    for (auto& loop : loops_) loop->RequestStop();
  }
  {
    std::lock_guard lock(mutex_);
    for (std::size_t k = 0; k < loops_.size(); ++k) {
      if (runner_[k] == Runner::kFirst) mine_[k] = true;
    }
  }
  for (std::size_t k = 0; k < loops_.size(); ++k) {
    if (mine_[k]) loops_[k]->CloseHeld();
  }
}

}  // namespace korvane
