// A user who comes back while the server is still handling the drop of the same nick's last
// connection: whichever runs first, one nick is left with one offline entry.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fake_client.h"
#include "support/login.h"

namespace korvane::testing {
namespace {

std::size_t RecordsNamed(ServerFixture& fx, std::string_view nick) {
  std::lock_guard lock(fx.ctx().UsersTable.mutex);
  std::size_t count = 0;
  for (const auto& record : fx.ctx().UsersTable.RecordsLocked()) count += record->Nick == nick;
  return count;
}

TEST(DisconnectRace, ReturningUserDuringTheDropLeavesOneOfflineEntry) {
  // The window is a few instructions wide, so the two are raced many times (bounded).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (int round = 0; round < 2000 && std::chrono::steady_clock::now() < deadline; ++round) {
    // With the report on, the drop writes the file while the nick already reads as free.
    ServerFixture fx("[General]\nSaveUsersListToFile=1\n");
    auto& leaving = fx.Online("ann", 1);
    auto& returning = fx.Connect();
    std::thread drop([&] { fx.Disconnect(leaving); });
    // Spread the login over the drop's whole span, from before it starts to after it ends.
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::microseconds(round % 300)) {
    }
    fx.Send(returning, LoginLine("ann"));
    drop.join();
    fx.Disconnect(returning);
    ASSERT_EQ(RecordsNamed(fx, "ann"), 1u) << "round " << round;
  }
}

}  // namespace
}  // namespace korvane::testing
