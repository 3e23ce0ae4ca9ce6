/*
 * A bounded queue without duplicates: Request adds nicks under the mutex, and Take sleeps until it
 * can empty the list in one swap.
 */
#include "app/login_deliveries.h"

#include <algorithm>

#include "app/tuning.h"

namespace korvane {

void LoginDeliveries::Request(std::string nick) {
  {
    std::lock_guard lock(mutex_);
    if (nicks_.size() >= kLoginDeliveriesQueued ||
        std::find(nicks_.begin(), nicks_.end(), nick) != nicks_.end()) {
      return;
    }
    nicks_.push_back(std::move(nick));
  }
  wake_.notify_one();
}

std::vector<std::string> LoginDeliveries::Take(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // A stop also ends the wait, so the result may be empty; nicks queued by then are still
  // returned.
  wake_.wait(lock, stop, [this] { return !nicks_.empty(); });
  std::vector<std::string> taken;
  taken.swap(nicks_);
  return taken;
}

}  // namespace korvane
