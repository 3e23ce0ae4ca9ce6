// Login lines and logged-in clients for tests.
#pragma once

#include <string>
#include <string_view>

#include "support/line_client.h"

namespace korvane::testing {

// A valid 112 line: nick, client id (field 5), status (field 15); the other fields are fixed
// sample values ("f1" .. "f14", numbers 0).
std::string LoginLine(std::string_view nick, int status = 0, std::string_view clientId = "cid");

// Connects, logs in with LoginLine(nick, status, clientId) and reads the whole login reply (212,
// topic, user list) until the server goes quiet. The client is closed when the login failed.
LineClient LoginClient(int port, std::string_view nick, int status = 0,
                       std::string_view clientId = "cid");

}  // namespace korvane::testing
