#include "net/tcp_server.h"
#include "net/tuning.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "common/listen_socket.h"
#include "common/log.h"

namespace korvane {

namespace {

std::runtime_error SysError(const char* what) {
  return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

TcpServer::TcpServer(ConnectionHandlers& handlers, int loopCount, LimitsPolicy* policy,
                     LoopGroupTuning tuning)
    : limiter_(policy), loops_(handlers, loopCount, &limiter_, tuning) {}

TcpServer::~TcpServer() {
  if (active_) Deactivate();
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

void TcpServer::Activate(const std::string& address, int port) {
  listenFd_ = ListenTcp(address, port, kListenBacklog, "", boundPort_);
  stopFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stopFd_ < 0) throw SysError("eventfd");
  loops_.Start();
  active_ = true;
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

void TcpServer::AcceptLoop() {
  // A spare descriptor lets the acceptor take and drop a connection when descriptors run out,
  // instead of spinning on a backlog it cannot empty.
  int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE) {
          // accept4 takes the descriptor before it looks at the queue, so it fails like this
          // even when nobody is waiting: retry only after a connection was really dropped.
          if (spare < 0) spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
          if (spare >= 0) {
            ::close(spare);
            const int drop = ::accept(listenFd_, nullptr, nullptr);
            if (drop >= 0) ::close(drop);
            spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (drop >= 0) continue;
          } else {
            // Not one descriptor left: the waiting connections stay queued until one comes
            // free. Pause (a stop request still ends the pause) instead of spinning on poll.
            pollfd stop{stopFd_, POLLIN, 0};
            ::poll(&stop, 1, 10);
          }
          break;
        }
        if (errno == ENOBUFS || errno == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        break;  // EAGAIN, or a connection that failed before we took it
      }
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      try {
        std::optional<AddressSlot> slot = limiter_.Admit(text);
        if (!slot) {
          ::close(fd);  // one address past its limit: refused before anything is set up for it
          continue;
        }
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        loops_.loop(next_).Adopt(fd, text, std::move(*slot));
      } catch (const std::exception& e) {
        ::close(fd);  // out of memory: refuse this one, keep serving the others
        LogCaughtError(std::string("a new connection from ") + text + " was refused", e.what());
      }
      next_ = (next_ + 1) % loops_.size();
    }
  }
  if (spare >= 0) ::close(spare);
}

bool TcpServer::Deactivate() {
  if (!active_) return true;
  active_ = false;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
  listenFd_ = -1;
  for (std::size_t i = 0; i < loops_.size(); ++i) loops_.loop(i).DisconnectAll();
  bool allGone = false;
  for (int waited = 0; waited <= 5000; waited += 250) {
    if (ConnectionCount() == 0) {
      allGone = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  loops_.Join();
  return allGone;
}

std::size_t TcpServer::ConnectionCount() const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < loops_.size(); ++i) total += loops_.loop(i).ConnectionCount();
  return total;
}

}  // namespace korvane
