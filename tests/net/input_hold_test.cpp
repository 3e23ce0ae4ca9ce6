// A connection's input held from a line's handler: its next lines wait (even those already
// buffered, even after the client has closed), other connections go on, and a resume from another
// thread brings the rest.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/event_loop.h"

namespace korvane {
namespace {

using namespace std::chrono_literals;

// A line "hold" holds the input of its connection; every line is recorded with its peer name.
class Holder : public ConnectionHandlers {
 public:
  void OnConnect(Connection&, const LineSink&) override {}
  void OnLine(Connection& conn, std::string_view line, const LineSink&) override {
    std::lock_guard lock(mutex_);
    if (line == "hold") {
      conn.HoldReading();
      held_ = conn.shared_from_this();
    }
    lines_.push_back(conn.PeerAddress() + ":" + std::string(line));
    changed_.notify_all();
  }
  void OnDisconnect(Connection& conn, const LineSink&) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(conn.PeerAddress() + ":end");
    changed_.notify_all();
  }
  std::vector<std::string> WaitFor(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
    return lines_;
  }
  std::shared_ptr<Connection> held() {
    std::lock_guard lock(mutex_);
    return held_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::shared_ptr<Connection> held_;
};

TEST(InputHold, HeldLinesWaitForTheResumeAndOthersGoOn) {
  struct Case {
    const char* name;
    bool closeAfterSending;  // the client's end of stream comes while its lines are held
  };
  for (const Case c : {Case{"open", false}, Case{"closed meanwhile", true}}) {
    SCOPED_TRACE(c.name);
    Holder handlers;
    EventLoop loop(handlers);
    int a[2], b[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
    const std::string lines = "one\r\nhold\r\ntwo\r\nthree\r\n";
    ASSERT_EQ(::send(a[1], lines.data(), lines.size(), 0), static_cast<ssize_t>(lines.size()));
    if (c.closeAfterSending) ::close(a[1]);
    loop.Adopt(a[0], "a");
    loop.Start();
    ASSERT_EQ(handlers.WaitFor(2).size(), 2u);
    loop.Adopt(b[0], "b");
    ASSERT_EQ(::send(b[1], "other\r\n", 7, 0), 7);
    EXPECT_EQ(handlers.WaitFor(3).back(), "b:other");
    // Nothing more from a while it is held, however long that is.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(handlers.WaitFor(4, 0ms).size(), 3u);

    auto held = handlers.held();
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->ReadingHeld());
    std::thread resumer([held] { held->ResumeReading(); });
    resumer.join();
    const std::size_t expected = c.closeAfterSending ? 6 : 5;
    const auto seen = handlers.WaitFor(expected);
    loop.Join();
    if (!c.closeAfterSending) ::close(a[1]);
    ::close(b[1]);
    std::vector<std::string> want = {"a:one", "a:hold", "b:other", "a:two", "a:three"};
    if (c.closeAfterSending) want.push_back("a:end");
    EXPECT_EQ(seen, want);
  }
}

}  // namespace
}  // namespace korvane
