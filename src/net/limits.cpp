/*
 * Applies the limits shared by an acceptor and its loops: a token bucket paces each connection's
 * lines, a map counts open connections per address, and a linked registry finds those to drop when
 * queued output passes the budget. Current refreshes the numbers from the policy, and Admit uses
 * them to hand out an AddressSlot whose reset lowers the count again. Counts, limits and registry
 * each have their own mutex, and none of these is held while the policy is called or a connection
 * is aborted.
 */
#include "net/limits.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "common/log.h"
#include "net/connection.h"
#include "net/tuning.h"

namespace korvane {

bool CommandBucket::HasCredit(TimePoint now, int rate, int burst) {
  // A burst below 1 would keep the bucket from ever reaching the one token a line needs.
  const double cap = std::max(burst, 1);
  if (std::isnan(tokens_)) {
    tokens_ = cap;
  } else {
    const double seconds = std::chrono::duration<double>(now - at_).count();
    // With 5 a second, a burst of 10 and a debt of 3, two seconds give min(10, -3 + 10) = 7.
    tokens_ = std::min(cap, tokens_ + std::max(seconds, 0.0) * std::max(rate, 0));
  }
  at_ = now;
  return tokens_ >= 1;
}

bool CommandBucket::Take(std::size_t cost, TimePoint now, int rate, int burst) {
  // Must come first: it turns the initial NaN into a full bucket, and a subtraction from NaN would
  // leave NaN.
  HasCredit(now, rate, burst);
  tokens_ -= static_cast<double>(cost);
  return tokens_ >= 1;
}

CommandBucket::TimePoint CommandBucket::CreditAt(TimePoint now, int rate) const {
  if (!(tokens_ < 1) || rate <= 0) return now;  // credit, or never used
  // At 2 a second, a balance of -4 needs (1 + 4) / 2 = 2.5 seconds. Rounding up keeps the returned
  // time from falling just short of a whole token.
  const auto wait = std::chrono::duration<double>((1 - tokens_) / rate);
  return now + std::chrono::ceil<std::chrono::steady_clock::duration>(wait);
}

AddressSlot& AddressSlot::operator=(AddressSlot&& other) noexcept {
  if (this != &other) {
    Reset();
    owner_ = std::exchange(other.owner_, nullptr);
    address_ = std::exchange(other.address_, nullptr);
  }
  return *this;
}

void AddressSlot::Reset() {
  // Both members are cleared before Release runs, so a second Reset, or the destructor after one,
  // does not lower the count twice.
  if (owner_ != nullptr) std::exchange(owner_, nullptr)->Release(*std::exchange(address_, nullptr));
}

NetLimits NetLimiter::Current() {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(limitsMutex_);
    if (policy_ == nullptr || (read_ && now - readAt_ < kLimitsReadEvery)) return limits_;
    // This caller reads; the others go on with the last limits meanwhile.
    read_ = true;
    // Stamped before the policy is asked, so a failed read also waits out the interval before the
    // next attempt.
    readAt_ = now;
  }
  NetLimits fresh;
  try {
    fresh = policy_->Limits();
  } catch (const std::exception&) {
    Log(LogLevel::kWarning, "limits: the configuration could not be read; the last limits stay");
    std::lock_guard lock(limitsMutex_);
    return limits_;
  }
  // A copy outside the mutex, which lets CheckOutputBudget compare without locking after every
  // write.
  budget_.store(fresh.maxQueuedOutput, std::memory_order_relaxed);
  std::lock_guard lock(limitsMutex_);
  limits_ = fresh;
  return fresh;
}

std::optional<AddressSlot> NetLimiter::Admit(const std::string& address) {
  const int cap = Current().maxConnectionsPerAddress;
  const int open = OpenFrom(address);
  // With a cap of 3, the fourth connection is refused unless the policy exempts the address; an
  // exempt one is still counted below.
  if (cap > 0 && open >= cap) {
    bool limited = true;
    try {
      limited = policy_ == nullptr || policy_->AddressLimited(address);
    } catch (const std::exception&) {
      // Unknown: the limit holds.
    }
    if (limited) {
      Fired(LimitKind::kPerAddress, address,
            "connection refused, " + std::to_string(open) + " already open from this address");
      return std::nullopt;
    }
  }
  std::lock_guard lock(addressMutex_);
  auto [it, added] = open_.try_emplace(address, 0);
  ++it->second;
  return AddressSlot(this, &it->first);  // the node, so the key, stays while it counts
}

int NetLimiter::OpenFrom(const std::string& address) {
  std::lock_guard lock(addressMutex_);
  auto it = open_.find(address);
  return it == open_.end() ? 0 : it->second;
}

void NetLimiter::Release(const std::string& address) {
  std::lock_guard lock(addressMutex_);
  auto it = open_.find(address);
  // address may be the node's own key: nothing reads it after the erase.
  if (it != open_.end() && --it->second <= 0) open_.erase(it);
}

void NetLimiter::Fired(LimitKind kind, std::string_view address, std::string_view what) {
  fired_[static_cast<std::size_t>(kind)].Fire(
      [&] { return std::string(address) + ": " + std::string(what); });
}

void NetLimiter::Register(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(registryMutex_);
  RegistryLink& link = conn->registryLink;
  // A null prev means either the head or not in the list, so the head is compared too.
  if (link.prev != nullptr || registryHead_ == conn.get()) return;
  link.next = registryHead_;
  if (registryHead_ != nullptr) registryHead_->registryLink.prev = conn.get();
  registryHead_ = conn.get();
  ++registered_;
}

void NetLimiter::Unregister(Connection* conn) {
  std::lock_guard lock(registryMutex_);
  RegistryLink& link = conn->registryLink;
  if (link.prev == nullptr && registryHead_ != conn) return;
  if (link.prev != nullptr) {
    link.prev->registryLink.next = link.next;
  } else {
    registryHead_ = link.next;
  }
  if (link.next != nullptr) link.next->registryLink.prev = link.prev;
  // Cleared links make a repeated Unregister return early and let the connection be registered
  // again.
  link = RegistryLink{};
  --registered_;
}

std::size_t NetLimiter::RegisteredCount() {
  std::lock_guard lock(registryMutex_);
  return registered_;
}

void NetLimiter::EnforceOutputBudget(std::size_t budget) {
  if (budget == 0 || queued_.load(std::memory_order_relaxed) <= budget) return;
  std::unique_lock hold(enforceMutex_, std::try_to_lock);
  if (!hold.owns_lock()) return;  // another loop is at it
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(registryMutex_);
    conns.reserve(registered_);
    for (Connection* conn = registryHead_; conn != nullptr; conn = conn->registryLink.next) {
      // Strong references keep the connections alive once the registry lock is released; one
      // already being destroyed yields null and is skipped.
      if (auto held = conn->weak_from_this().lock()) conns.push_back(std::move(held));
    }
  }
  std::vector<std::pair<std::size_t, Connection*>> bySize;
  bySize.reserve(conns.size());
  // Each size is read once, so the sort compares fixed values even while queues change.
  for (auto& conn : conns) bySize.emplace_back(conn->OwnedPendingBytes(), conn.get());
  std::sort(bySize.begin(), bySize.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [pending, conn] : bySize) {
    // The total is read again before each drop, so no more go than needed; in descending order,
    // the first zero means the rest are zero too.
    if (pending == 0 || queued_.load(std::memory_order_relaxed) <= budget) break;
    conn->Abort();
    Fired(LimitKind::kOutputBudget, conn->PeerAddress(),
          "dropped with " + std::to_string(pending >> 10) +
              " KiB of output queued, the most while all output was over the budget of " +
              std::to_string(budget >> 10) + " KiB");
  }
}

}  // namespace korvane
