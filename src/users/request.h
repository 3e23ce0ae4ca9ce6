// What every command handler is given about the line it handles.
#pragma once

#include <string_view>

#include "net/line_sink.h"
#include "users/user_record.h"

namespace korvane {

struct Request {
  TUsersHistory& sender;  // the sender's own record
  Connection& conn;       // the sender's connection
  const LineSink& out;          // every line the command writes goes through it
  int code;               // 0 to 999
  std::string_view args;  // the line from its fifth character on

  bool Reply(std::string_view line) const { return out.Write(conn, line); }
};

}  // namespace korvane
