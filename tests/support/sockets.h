// Socket helpers shared by the tests, the load benchmark and the soak tool. Plain POSIX and the
// standard library only, so the soak tool's single compiler line can take the source as it is.
#pragma once

#include <string>

namespace korvane::testing {

// A loopback port that was free a moment ago, below the range the kernel picks source ports
// from, so that no connection a test opens can take it before the server binds it.
int FreePort();

// Connects to 127.0.0.1:port with TCP_NODELAY, waiting up to timeoutMs. The socket stays
// non-blocking when asked, blocking otherwise. -1 on failure.
int ConnectTo(int port, bool nonBlocking = false, int timeoutMs = 5000);

// A connected pair of local stream sockets (close-on-exec), both blocking. With bufferBytes the
// first's send buffer and the second's receive buffer get that size, so output written to the
// first does not back up unnoticed. Throws std::runtime_error when the pair cannot be made.
struct SocketPair {
  int first = -1;
  int second = -1;
};
SocketPair MakeSocketPair(int bufferBytes = 0);

// Everything readable from fd right now, without waiting; eof is set when the stream has ended.
std::string ReadNow(int fd, bool* eof = nullptr);

// A whole small file (a /proc entry, say) by plain reads; "" when it cannot be read, never a
// throw, since a process may end while its entries are read.
std::string ReadSmallFile(const std::string& path);

}  // namespace korvane::testing
