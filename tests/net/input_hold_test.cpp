// A connection's input held from a line's handler: its next lines wait (even those already
// buffered, even after the client has closed), other connections go on, and a resume from another
// thread brings the rest.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// "hold" holds its connection's input (kept by a weak pointer: the loop owns the connection);
// "block" keeps the loop inside the handler until Unblock. Every line is recorded with its peer
// name.
class Holder : public ConnectionHandlers {
 public:
  void OnConnect(Connection&, const LineSink&) override {}
  void OnLine(Connection& conn, std::string_view line, const LineSink&) override {
    std::unique_lock lock(mutex_);
    if (line == "hold") {
      conn.HoldReading();
      held_ = conn.weak_from_this();
    } else if (line == "block") {
      blocked_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !blocked_; });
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
  // Waits until `pred` holds (under the lock), at most 10 s.
  template <typename Pred>
  bool Wait(Pred pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return pred(lines_, blocked_); });
  }
  std::shared_ptr<Connection> held() {
    std::lock_guard lock(mutex_);
    return held_.lock();
  }
  // The held connection; no weak pointer is left behind (one would keep its memory allocated).
  std::shared_ptr<Connection> TakeHeld() {
    std::lock_guard lock(mutex_);
    std::shared_ptr<Connection> conn = held_.lock();
    held_.reset();
    return conn;
  }
  void Unblock() {
    std::lock_guard lock(mutex_);
    blocked_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::weak_ptr<Connection> held_;
  bool blocked_ = false;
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

// A connection ended from another thread while its input is held, then resumed, while the loop is
// busy: its resume and its hang-up come back from one wait, the resume releases it, and the
// hang-up already returned for it must find it released, not freed (nothing else holds it, so the
// address sanitizer sees a touch of freed memory).
TEST(InputHold, OneReleasedByItsResumeIsLeftAloneByItsLaterEventInThePass) {
  using Lines = std::vector<std::string>;
  Holder handlers;
  EventLoop loop(handlers);
  int b[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, b), 0);
  loop.Adopt(b[0], "b");
  loop.Start();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "a" + std::to_string(round);
    int a[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, a), 0);
    loop.Adopt(a[0], name);
    ASSERT_EQ(::send(a[1], "hold\r\n", 6, 0), 6);
    ASSERT_TRUE(handlers.Wait([&](const Lines& lines, bool) {
      return !lines.empty() && lines.back() == name + ":hold";
    }));
    // The loop stays inside b's handler while a is ended and resumed.
    ASSERT_EQ(::send(b[1], "block\r\n", 7, 0), 7);
    ASSERT_TRUE(handlers.Wait([](const Lines&, bool blocked) { return blocked; }));
    {
      std::shared_ptr<Connection> held = handlers.TakeHeld();
      ASSERT_TRUE(held);
      held->Disconnect();  // its socket shut both ways: a hang-up is reported whatever the interest
      held->ResumeReading();
    }
    handlers.Unblock();
    ASSERT_TRUE(handlers.Wait([&](const Lines& lines, bool) {
      return std::count(lines.begin(), lines.end(), name + ":end") == 1;
    }));
    ::close(a[1]);
    // The loop goes on, and a ended once.
    ASSERT_EQ(::send(b[1], "after\r\n", 7, 0), 7);
    ASSERT_TRUE(handlers.Wait([&](const Lines& lines, bool) {
      return std::count(lines.begin(), lines.end(), std::string("b:after")) == round + 1;
    }));
  }
  loop.Join();
  ::close(b[1]);
  EXPECT_TRUE(handlers.Wait([](const Lines& lines, bool) {
    return std::count(lines.begin(), lines.end(), std::string("a0:end")) == 1;
  }));
}

}  // namespace
}  // namespace korvane
