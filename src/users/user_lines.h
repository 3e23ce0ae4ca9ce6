// Lines the server sends about users: the 19-field "113" description, the "872" status message
// line, the "128" notice and the version error.
#pragma once

#include <string>
#include <string_view>

#include "users/user_record.h"

namespace korvane {

// "113 nick|f1|f2|f3|f4|clientId|f6|f7|f8|f9|f10|f11|f12|f13|f14|status|peerIP|connect|disconnect|"
// + CR LF; dates as "dd-MM-yyyy HH:mm:ss". Reads the record's fields: call it with the
// users-table lock held unless the record is the caller's own.
std::string BuildUserDescriptionLine(const TUsersHistory& record);
void AppendUserDescriptionLine(std::string& out, const TUsersHistory& record);

// "872 nick message" + CR LF.
std::string BuildStatusMessageLine(std::string_view nick, std::string_view message);

// "128 System Incompatible Korvane client or server version" + CR LF
extern const std::string_view kVersionErrorLine;
// "128 <from> <text>" + CR LF
std::string NoticeLine(std::string_view from, std::string_view text);
// The sender name of the server's own notices.
constexpr std::string_view kSystemSender = "System";

}  // namespace korvane
