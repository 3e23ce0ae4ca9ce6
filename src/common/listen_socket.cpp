/*
 * Sets up one listening IPv4 TCP socket, from checking the address to reading back the port, with
 * a single helper that closes the descriptor and throws when a checked step fails.
 */
#include "common/listen_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace korvane {

int ListenTcp(const std::string& address, int port, int backlog, std::string_view label,
              int& boundPort) {
  const std::string where =
      "cannot listen on " + address + ":" + std::to_string(port) + std::string(label) + ": ";
  int fd = -1;
  auto fail = [&](const std::string& why) {
    // The reason is already a string built from errno, so this close cannot change it. Until the
    // socket is opened fd is -1 and there is nothing to close.
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(where + why);
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (port < 0 || port > 65535) fail("the port is outside 0-65535");
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) fail("not an IPv4 address");
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(std::strerror(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail(std::strerror(errno));
  if (::listen(fd, backlog) != 0) fail(std::strerror(errno));
  // For port 0 the kernel picks the port, so it is read back from the socket.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  boundPort = ntohs(addr.sin_port);
  return fd;
}

}  // namespace korvane
