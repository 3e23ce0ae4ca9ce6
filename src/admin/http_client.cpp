/*
 * Sends a request over a blocking IPv4 socket, reads until the server closes the connection, and
 * only then parses what came. The parsing works on the whole answer in memory: status line, then
 * headers, then the body, which is decoded if it was sent in chunks. Failures are reported in the
 * result's error text, not by exceptions.
 */
#include "admin/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane::admin {

namespace {

// Changes ASCII letters only, whatever the locale, which is enough to compare header names.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Appends the data of each chunk to out and returns true at the chunk of size 0; false means the
// input ended first, and out then keeps the chunks decoded so far. For "5\r\nhello\r\n0\r\n\r\n",
// the size line ends at 1, the data starts at 3, and at moves to 3 + 5 + 2 = 10, the next size
// line.
bool Dechunk(const std::string& in, std::string& out) {
  std::size_t at = 0;
  for (;;) {
    const auto eol = in.find("\r\n", at);
    if (eol == std::string::npos) return false;
    const std::size_t size = std::strtoul(in.substr(at, eol - at).c_str(), nullptr, 16);
    at = eol + 2;
    if (size == 0) return true;
    if (at + size > in.size()) return false;
    out.append(in, at, size);
    at += size + 2;
  }
}

}  // namespace

HttpResult HttpCall(const std::string& address, int port, const std::string& method,
                    const std::string& path, const std::string& token, const std::string& body,
                    std::chrono::milliseconds timeout) {
  HttpResult result;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Takes a dotted address only; host names are not looked up.
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    result.error = "not an IPv4 address: " + address;
    return result;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    result.error = std::strerror(errno);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Never below 0, because poll takes a negative timeout as no limit. All polls share the one
  // deadline, so an answer that trickles in cannot extend the wait.
  const auto left = [&] {
    return static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
               .count()));
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    result.error = "cannot connect to " + address + ":" + std::to_string(port) + ": " +
                   std::strerror(errno);
    ::close(fd);
    return result;
  }
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + address + ":" +
                        std::to_string(port) + "\r\nConnection: close\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  // A POST without a body still states a Content-Length of 0, so the server knows that nothing
  // follows.
  if (!body.empty() || method == "POST") {
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the request, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the server into an error here instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      result.error = std::string("cannot send the request: ") + std::strerror(errno);
      ::close(fd);
      return result;
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  char buffer[16384];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, left());
    if (ready <= 0) {
      result.error = "no answer within " + std::to_string(timeout.count()) + " ms";
      ::close(fd);
      return result;
    }
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // The request asked for Connection: close, so the server's close marks the end of the answer.
    if (n <= 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto headEnd = response.find("\r\n\r\n");
  if (response.rfind("HTTP/1.", 0) != 0 || headEnd == std::string::npos) {
    result.error = "not an HTTP answer";
    return result;
  }
  // The status starts at offset 9, after "HTTP/1.1 ".
  result.status = std::atoi(response.c_str() + 9);
  bool chunked = false;
  // Starts after the status line. The last header's line end is at headEnd itself, so at then
  // becomes headEnd + 2 and the loop stops.
  std::size_t at = response.find("\r\n") + 2;
  while (at < headEnd) {
    const auto eol = response.find("\r\n", at);
    const std::string line = response.substr(at, eol - at);
    at = eol + 2;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = Lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "transfer-encoding" && Lower(value).find("chunked") != std::string::npos) chunked = true;
    if (key == "content-type") result.contentType = value;
  }
  const std::string raw = response.substr(headEnd + 4);
  if (chunked) {
    // The status and the chunks decoded so far stay in the result beside the error.
    if (!Dechunk(raw, result.body)) result.error = "the answer was cut short";
  } else {
    result.body = raw;
  }
  return result;
}

}  // namespace korvane::admin
