// Lines that describe a user to clients: the 19-field "113" description and the "872" status
// message line.
#pragma once

#include <string>
#include <string_view>

#include "users/user_record.h"

namespace korvane {

// "113 nick|f1|f2|f3|f4|clientId|f6|f7|f8|f9|f10|f11|f12|f13|f14|status|peerIP|connect|disconnect|"
// + CR LF; dates as "dd-MM-yyyy HH:mm:ss". Reads the record's fields: call it with the
// users-table lock held unless the record is the caller's own.
std::string Build113Line(const TUsersHistory& record);
void Append113Line(std::string& out, const TUsersHistory& record);

// "872 nick message" + CR LF.
std::string Build872Line(std::string_view nick, std::string_view message);

}  // namespace korvane
