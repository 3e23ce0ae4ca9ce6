// A Connection on one end of a local socket pair and the test reading the other end: the
// fixture of the network layer's tests.
#pragma once

#include <memory>
#include <string>

#include "net/connection.h"

namespace korvane::testing {

struct ConnectionPair {
  // With bufferBytes, the connection's send and the peer's receive buffer get that size.
  explicit ConnectionPair(int bufferBytes = 0);
  ~ConnectionPair();
  ConnectionPair(const ConnectionPair&) = delete;
  ConnectionPair& operator=(const ConnectionPair&) = delete;

  // Everything readable now; "<eof>" appended when the stream has ended.
  std::string ReadNow() const;

  std::shared_ptr<Connection> conn;
  int peer = -1;
};

}  // namespace korvane::testing
