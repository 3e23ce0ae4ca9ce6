// The listening sockets of the chat port and the admin listener, made one way.
#pragma once

#include <string>
#include <string_view>

namespace korvane {

// A non-blocking, close-on-exec IPv4 TCP socket listening on address:port (SO_REUSEADDR); the port
// it was given (port 0 asks for any) goes to boundPort. Throws std::runtime_error reading "cannot
// listen on ADDRESS:PORT<label>: why", so a failed start names what could not be listened on.
int ListenTcp(const std::string& address, int port, int backlog, std::string_view label,
              int& boundPort);

}  // namespace korvane
