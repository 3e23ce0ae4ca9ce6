// The bounds that keep one host or one client from exhausting the server: how long a connection
// may stay without logging in, how many connections one address may hold, how fast a client's
// lines are read, and how much output may wait. The layer above decides the numbers (and which
// addresses are exempt); the network applies them, counts each time one fires and logs it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/limit_event.h"
#include "common/mutex.h"

namespace korvane {

class Connection;

// 0 turns each one off.
struct NetLimits {
  std::chrono::seconds loginTimeout{0};  // not logged in by then: closed
  int maxConnectionsPerAddress = 0;      // open at once from one address
  int commandRate = 0;                   // line costs a second, per connection
  int commandBurst = 1;                  // line costs taken at once (at least 1)
  std::size_t maxQueuedOutput = 0;       // bytes queued across all connections

  bool operator==(const NetLimits&) const = default;
};

// What the layer above answers. Either may throw (a configuration that cannot be read): the limits
// last read stay in force, and an address counts as limited.
class LimitsPolicy {
 public:
  virtual ~LimitsPolicy() = default;
  virtual NetLimits Limits() = 0;
  // False for an address that the per-address limit does not apply to.
  virtual bool AddressLimited(std::string_view address) = 0;
};

enum class LimitKind {
  kLoginTimeout,
  kPerAddress,
  kCommandRate,
  kOutputLag,
  kOutputBudget,
  kOutputCap,   // a connection's unsent output would pass kOutputHardCapBytes
  kLineLength,  // a line longer than kMaxLineBytes
};
constexpr std::size_t kLimitKinds = 7;

// Credit for a connection's lines: `rate` a second up to `burst`. A line is read only with credit
// for one; its cost, known once handled, is then taken, so a costly line leaves a debt that the
// connection waits out. Loop only.
class CommandBucket {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Refills for the time since the last call; true when a line may be read.
  bool HasCredit(TimePoint now, int rate, int burst);
  // Takes a handled line's cost; true while there is credit for another line.
  bool Take(std::size_t cost, TimePoint now, int rate, int burst);
  // When the credit for one line is there again (at the rate now in force).
  TimePoint CreditAt(TimePoint now, int rate) const;

 private:
  // Not a number until the first use, when it starts full (a flag would cost a padded word in
  // every connection).
  double tokens_ = std::numeric_limits<double>::quiet_NaN();
  TimePoint at_{};
};

class NetLimiter;

// One counted connection of an address; gives its place back when destroyed or reset.
class AddressSlot {
 public:
  AddressSlot() = default;
  // address: the limiter's own copy, which lives as long as the address has a slot.
  AddressSlot(NetLimiter* owner, const std::string* address) : owner_(owner), address_(address) {}
  AddressSlot(AddressSlot&& other) noexcept { *this = std::move(other); }
  AddressSlot& operator=(AddressSlot&& other) noexcept;
  ~AddressSlot() { Reset(); }
  void Reset();

 private:
  NetLimiter* owner_ = nullptr;
  const std::string* address_ = nullptr;
};

// A connection's place in its limiter's registry: a list through the connections themselves, so
// a registered connection costs no node of its own. Touched only by the limiter, under its lock.
struct RegistryLink {
  Connection* prev = nullptr;
  Connection* next = nullptr;
};

// Shared by a server's acceptor and its loops. Thread-safe.
class NetLimiter {
 public:
  // With no policy nothing is limited (the counts are still kept).
  explicit NetLimiter(LimitsPolicy* policy = nullptr) : policy_(policy) {}

  // The limits as last read; read again from the policy when that was a second ago or more.
  NetLimits Current();

  // At accept: the connection's place among its address's, or nothing when the address is at
  // its limit (counted and logged; the caller closes the socket).
  std::optional<AddressSlot> Admit(const std::string& address);
  int OpenFrom(const std::string& address);

  // A limit fired for this address: counted, and logged (at most a few lines a second per kind).
  void Fired(LimitKind kind, std::string_view address, std::string_view what);
  uint64_t Count(LimitKind kind) const { return fired_[static_cast<std::size_t>(kind)].Count(); }

  // Output queued across the connections, kept up to date by each connection.
  std::atomic<std::size_t>& queuedOutput() { return queued_; }
  // The connections the output budget may drop. A registered connection must be unregistered
  // before it is destroyed (its owning loop keeps it alive until then); registering it twice, or
  // unregistering one that is not, changes nothing.
  void Register(const std::shared_ptr<Connection>& conn);
  void Unregister(Connection* conn);
  // How many are registered.
  std::size_t RegisteredCount();
  // Over the budget: drops the connections with the most output queued, largest first, until
  // the rest fits. Called by the loops' sweeps; one runs it at a time.
  void EnforceOutputBudget(std::size_t budget);
  // After a queue grew: over the budget as last read, EnforceOutputBudget now.
  void CheckOutputBudget() {
    const std::size_t budget = budget_.load(std::memory_order_relaxed);
    if (budget != 0 && queued_.load(std::memory_order_relaxed) > budget) EnforceOutputBudget(budget);
  }

 private:
  friend class AddressSlot;
  void Release(const std::string& address);

  LimitsPolicy* policy_;
  Mutex limitsMutex_;  // leaf lock
  NetLimits limits_ GUARDED_BY(limitsMutex_);
  std::chrono::steady_clock::time_point readAt_ GUARDED_BY(limitsMutex_){};
  bool read_ GUARDED_BY(limitsMutex_) = false;

  Mutex addressMutex_;  // leaf lock
  std::unordered_map<std::string, int> open_ GUARDED_BY(addressMutex_);

  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> budget_{0};  // maxQueuedOutput as last read
  Mutex registryMutex_;  // leaf lock
  Connection* registryHead_ GUARDED_BY(registryMutex_) = nullptr;  // linked by RegistryLink
  std::size_t registered_ GUARDED_BY(registryMutex_) = 0;
  Mutex enforceMutex_;  // held while dropping; above the connections' own

  // Per kind, by LimitKind, named by the setting that sets it: a few lines at once, then one a
  // second; the rest are counted.
  LimitEvent fired_[kLimitKinds]{
      LimitEvent("LoginTimeout", LogLevel::kWarning, {5, std::chrono::seconds(1)}),
      LimitEvent("MaxConnectionsPerAddress", LogLevel::kWarning, {5, std::chrono::seconds(1)}),
      LimitEvent("CommandRate", LogLevel::kWarning, {5, std::chrono::seconds(1)}),
      LimitEvent("output lag", LogLevel::kWarning, {5, std::chrono::seconds(1)}),
      LimitEvent("MaxQueuedOutput", LogLevel::kWarning, {5, std::chrono::seconds(1)}),
      LimitEvent("output cap", LogLevel::kInfo, {5, std::chrono::seconds(1)}),
      LimitEvent("line length", LogLevel::kInfo, {5, std::chrono::seconds(1)})};
};

}  // namespace korvane
