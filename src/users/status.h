// The only way to change a record's Status and StatusMessage: each change is also queued for the
// users report file when SaveUsersListToFile is on.
#pragma once

#include <string_view>
#include <vector>

#include "config/settings.h"
#include "users/report_file.h"
#include "users/user_record.h"
#include "users/users_table.h"

namespace korvane {

// Stores the value (under the users-table lock), then queues the report entry.
void SetStatus(TtblUsers& users, ReportFile& report, const SettingsSnapshot& settings,
               TUsersHistory& record, int32_t value);
// The same for many records (the ping run's offline entries): their report entries are read under
// one short hold of the users-table lock and queued together, after it.
void SetStatusOfAll(TtblUsers& users, ReportFile& report, const SettingsSnapshot& settings,
                    const std::vector<UserRef>& records, int32_t value);
void SetStatusMessage(TtblUsers& users, ReportFile& report, const SettingsSnapshot& settings,
                      TUsersHistory& record, std::string_view text);

}  // namespace korvane
