// The users who have just logged in and whose due stored messages go now (DeliverOnLogin). A
// worker hands them over, never the event loop: with the stored-messages file on, a delivery
// waits for its removal to be written.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace korvane {

class LoginDeliveries {
 public:
  // From any thread, after the login's own lines are queued (they stay ahead of the delivered
  // ones). A nick past kLoginDeliveriesQueued waits for the minute's run instead.
  void Request(std::string nick);
  // Waits until a nick is asked for or a stop is requested; takes them all.
  std::vector<std::string> Take(std::stop_token stop);

 private:
  std::mutex mutex_;  // leaf: nothing else is taken under it
  std::condition_variable_any wake_;
  std::vector<std::string> nicks_;
};

}  // namespace korvane
