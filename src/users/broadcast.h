// The one walk that sends a line to everybody of the users table, as one fan-out.
#pragma once

#include <string_view>

#include "net/line_sink.h"
#include "users/users_table.h"

namespace korvane {

enum class Audience {
  kOnline,           // records not offline: status, status message and topic changes
  kConnectedOthers,  // open connections but the given nick's (logged in or not): arrivals, leaves
};

// Writes line to each record of the audience, last to first. A recipient whose write fails is
// closed by it and the others still get the line.
void BroadcastLocked(const TtblUsers& users, const LineSink& out, std::string_view line, Audience who,
                     std::string_view exceptNick = {}) REQUIRES(users.mutex);

}  // namespace korvane
