// The only way to change a record's Status and StatusMessage: each change is also written to the
// users report file when SaveUsersListToFile is on.
#pragma once

#include <string_view>

#include "users/user_record.h"

namespace korvane {

struct ServerContext;

// Stores the value (under the users-table lock), then writes the report entry. Report and
// configuration errors propagate to the caller after the value has changed.
void SetStatus(ServerContext& ctx, TUsersHistory& record, int32_t value);
void SetStatusMessage(ServerContext& ctx, TUsersHistory& record, std::string_view text);

}  // namespace korvane
