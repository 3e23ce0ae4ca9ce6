#include "support/line_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/sockets.h"

namespace korvane::testing {

LineClient::~LineClient() { Close(); }

LineClient::LineClient(LineClient&& other) noexcept
    : fd_(other.fd_),
      buffer_(std::move(other.buffer_)),
      eof_(other.eof_),
      showKeepAlives_(other.showKeepAlives_) {
  // Ownership has moved, so the source's destructor must not close this descriptor.
  other.fd_ = -1;
}

LineClient& LineClient::operator=(LineClient&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    buffer_ = std::move(other.buffer_);
    eof_ = other.eof_;
    showKeepAlives_ = other.showKeepAlives_;
    other.fd_ = -1;
  }
  return *this;
}

bool LineClient::Connect(int port, int timeoutMs) {
  Close();
  fd_ = ConnectTo(port, false, timeoutMs);
  if (fd_ < 0) return false;
  eof_ = false;
  // Bytes left from an earlier connection must not show up as lines of this one.
  buffer_.clear();
  return true;
}

void LineClient::Send(std::string_view bytes) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

bool LineClient::Fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || eof_) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // With 0 ms left, poll still looks once, so data that has already arrived is returned.
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset counts as the end of the stream, just like an orderly close.
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<std::string> LineClient::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto pos = buffer_.find("\r\n");
    if (pos != std::string::npos) {
      std::string line = buffer_.substr(0, pos + 2);
      buffer_.erase(0, pos + 2);
      // The deadline was fixed before the loop, so skipped keep-alives do not extend the wait.
      if (!showKeepAlives_ && line == "000\r\n") continue;
      return line;
    }
    if (!Fill(deadline)) return std::nullopt;
  }
}

std::vector<std::string> LineClient::ReadAvailable(std::chrono::milliseconds quiet) {
  std::vector<std::string> lines;
  while (auto line = ReadLine(quiet)) lines.push_back(std::move(*line));
  return lines;
}

bool LineClient::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    buffer_.clear();
    // Fill fails both at the deadline and at the end of the stream; eof_ tells them apart.
    if (!Fill(deadline) && !eof_) return false;
  }
  return true;
}

void LineClient::Reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close send a reset and drop unsent data.
  linger lg{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  Close();
}

void LineClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool LineClient::SendReading(std::string_view data, const LineFn& onLine,
                             std::chrono::milliseconds timeout, const std::atomic<bool>* abort) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t sent = 0;
  while (sent < data.size()) {
    if (fd_ < 0 || (abort != nullptr && abort->load())) return false;
    const ssize_t n =
        ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{fd_, POLLIN | POLLOUT, 0};
    ::poll(&p, 1, 100);
    if ((p.revents & POLLIN) != 0 && !Pump(onLine)) return false;
  }
  return true;
}

bool LineClient::Poll(std::chrono::milliseconds timeout, const LineFn& onLine) {
  if (fd_ < 0 || eof_) return false;
  pollfd p{fd_, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(std::max<long>(0, timeout.count())));
  if (r <= 0) return r == 0 || errno == EINTR;
  return Pump(onLine);
}

bool LineClient::Pump(const LineFn& onLine) {
  char chunk[65536];
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buffer_.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) eof_ = true;
    break;
  }
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = buffer_.find("\r\n", start);
    if (end == std::string::npos) break;
    onLine(std::string_view(buffer_).substr(start, end - start));
    start = end + 2;
  }
  buffer_.erase(0, start);
  return !eof_;
}

void LineClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace korvane::testing
