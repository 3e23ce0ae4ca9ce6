// Through a real event loop: a reply queued by reference that is bigger than the soft cap pauses
// the connection's input, and once the batch's flush has sent it all, the lines already read
// behind the command are still handled.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "net/event_loop.h"

namespace korvane {
namespace {

class BigReply : public ConnectionHandlers {
 public:
  explicit BigReply(SharedBytes big) : big_(std::move(big)) {}
  void OnConnect(Connection&, const LineSink&) override {}
  void OnLine(Connection& conn, std::string_view line, const LineSink& out) override {
    if (line == "big") out.WriteShared(conn, big_, 1);
    if (line == "ping") out.Write(conn, "pong\r\n");
  }
  void OnDisconnect(Connection&, const LineSink&) override {}

 private:
  SharedBytes big_;
};

TEST(SharedOutputLoop, LinesReadBehindABigSharedReplyAreHandledOnceItIsSent) {
  const auto big = std::make_shared<const std::string>(kOutputSoftCapBytes * 2, 'x');
  BigReply handlers(big);
  EventLoop loop(handlers);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Room for the whole reply, so the flush at the end of the pass empties the queue at once.
  const int size = 8 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ASSERT_EQ(::send(fds[1], "big\r\nping\r\n", 11, 0), 11);  // one read takes both
  loop.Adopt(fds[0], "127.0.0.1");
  loop.Start();
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buffer[65536];
  while (received.size() < big->size() + 6 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[1], POLLIN, 0};
    if (::poll(&p, 1, 100) != 1) continue;
    const ssize_t n = ::recv(fds[1], buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  loop.Join();
  ::close(fds[1]);
  ASSERT_EQ(received.size(), big->size() + 6);
  EXPECT_EQ(received.substr(big->size()), "pong\r\n");
}

}  // namespace
}  // namespace korvane
