// A small HTTP/1.1 client for the admin listener on this host (korvanectl, tests): one request
// per connection, Connection: close, a chunked or sized body.
#pragma once

#include <chrono>
#include <string>

namespace korvane::admin {

struct HttpResult {
  int status = 0;           // 0: no answer (error says why)
  std::string contentType;
  std::string body;
  std::string error;
};

// token: sent as the bearer header when not empty.
HttpResult HttpCall(const std::string& address, int port, const std::string& method,
                    const std::string& path, const std::string& token = {},
                    const std::string& body = {},
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

}  // namespace korvane::admin
