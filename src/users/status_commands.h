// The status commands: 016 sets the presence status, 156 the status message.
#pragma once

#include "config/settings.h"
#include "users/report_file.h"
#include "users/request.h"
#include "users/users_table.h"

namespace korvane {

void SetStatusCommand(TtblUsers& users, ReportFile& report, const SettingsSnapshot& settings,
                      const Request& req);  // 016
void SetStatusMessageCommand(TtblUsers& users, ReportFile& report,
                             const SettingsSnapshot& settings, const Request& req);  // 156

}  // namespace korvane
