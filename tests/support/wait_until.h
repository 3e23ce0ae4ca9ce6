// Waiting for a condition that another thread or process makes true, with a deadline: the one
// polling loop of the tests, the load tool and the soak.
#pragma once

#include <chrono>
#include <thread>

namespace korvane::testing {

// Polls done() every `every` until it holds or `timeout` has passed; true when it held (it is
// asked once more at the deadline). The load tool polls finely so that a wait adds nothing
// measurable to a window; the tests are content with the default.
template <typename Pred, typename Rep, typename Period>
bool WaitUntil(Pred&& done, std::chrono::duration<Rep, Period> timeout,
               std::chrono::steady_clock::duration every = std::chrono::milliseconds(10)) {
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace korvane::testing
