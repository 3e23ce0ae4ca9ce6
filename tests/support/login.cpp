/*
 * Builds the login line and uses it to log a LineClient in, consuming the replies.
 */
#include "support/login.h"

namespace korvane::testing {

std::string LoginLine(std::string_view nick, int status, std::string_view clientId) {
  std::string line = "112 ";
  // Counting from 0, the nick is field 0, the client id follows f4 as 5 and the status follows f14
  // as 15.
  line.append(nick).append("|f1|f2|f3|f4|").append(clientId);
  line.append("|0|0|f8|f9|f10|0|0|f13|f14|").append(std::to_string(status)).append("|");
  return line;
}

LineClient LoginClient(int port, std::string_view nick, int status, std::string_view clientId) {
  LineClient client(port);
  client.SendLine(LoginLine(nick, status, clientId));
  auto first = client.ReadLine();
  if (!first || *first != "212\r\n") {
    client.Close();
    return client;
  }
  client.ReadAvailable(std::chrono::milliseconds(150));
  return client;
}

}  // namespace korvane::testing
