// The caps on what the server keeps for its users, and the configuration reads that never fail
// open, against the real daemon. Every loop is bounded in count and in time; all traffic is on
// 127.0.0.1.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon.h"
#include "support/line_client.h"
#include "support/login.h"

namespace korvane::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// An editor's save: truncate in place, then write (now and then in two parts with a pause).
void RewriteInPlace(const std::string& path, const std::string& text, bool split) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  const std::size_t first = split ? text.size() / 2 : text.size();
  if (::write(fd, text.data(), first) < 0) ADD_FAILURE() << "write";
  if (split) std::this_thread::sleep_for(std::chrono::microseconds(300));
  if (::write(fd, text.data() + first, text.size() - first) < 0) ADD_FAILURE() << "write";
  ::close(fd);
}

TEST(DataLimitsEndToEnd, AConfigRewrittenInPlaceInALoopNeverLetsABannedAddressIn) {
  Daemon daemon;
  daemon.StartForeground("[General]\nBanMessage=no entry\n[Ban]\n1=*|127.0.0.1\n");
  ASSERT_TRUE(daemon.Alive());
  const std::string config = ReadSmallFile(daemon.ConfigPath());
  ASSERT_NE(config.find("[Ban]"), std::string::npos);

  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const auto end = Clock::now() + std::chrono::seconds(3);
    for (int i = 0; i < 200000 && !stop.load() && Clock::now() < end; ++i) {
      RewriteInPlace(daemon.ConfigPath(), config, i % 4 == 0);
    }
  });
  int refused = 0;
  int letIn = 0;
  const auto end = Clock::now() + std::chrono::milliseconds(2500);
  for (int i = 0; i < 60 && Clock::now() < end; ++i) {
    LineClient client(daemon.port());
    client.SendLine(LoginLine("u" + std::to_string(i)));
    const auto line = client.ReadLine(milliseconds(5000));
    if (line == "128 System no entry\r\n") {
      ++refused;
    } else if (line == "212\r\n") {
      ++letIn;
    } else {
      ADD_FAILURE() << "unexpected reply " << line.value_or("(none)");
    }
  }
  stop = true;
  writer.join();
  EXPECT_EQ(letIn, 0);
  EXPECT_GT(refused, 5);
  EXPECT_EQ(daemon.Stop(), 0);
  // The loop was met: some reads kept the last good view.
  EXPECT_NE(ReadSmallFile(daemon.LogPath()).find("the last good view stays in force"),
            std::string::npos);
}

}  // namespace
}  // namespace korvane::testing
