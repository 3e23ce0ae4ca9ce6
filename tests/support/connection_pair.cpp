/*
 * Builds a Connection over one end of a socket pair and drains the other; the Connection gets the
 * first descriptor, and the destructor closes only the peer.
 */
#include "support/connection_pair.h"

#include <unistd.h>

#include "support/sockets.h"

namespace korvane::testing {

ConnectionPair::ConnectionPair(int bufferBytes) {
  const SocketPair fds = MakeSocketPair(bufferBytes);
  conn = std::make_shared<Connection>(fds.first, "127.0.0.1");
  peer = fds.second;
}

ConnectionPair::~ConnectionPair() { ::close(peer); }

std::string ConnectionPair::ReadNow() const {
  bool eof = false;
  std::string out = testing::ReadNow(peer, &eof);
  if (eof) out += "<eof>";
  return out;
}

}  // namespace korvane::testing
