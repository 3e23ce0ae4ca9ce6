// Public chat (226) through the word filter, and the server topic (228).
#pragma once

#include "common/shared_text.h"
#include "config/settings.h"
#include "users/report_file.h"
#include "users/request.h"
#include "users/users_table.h"

namespace korvane {

void PublicChat(const TtblUsers& users, const SettingsSnapshot& settings, const Request& req);

// Announces the new topic to every online user and stores it before anyone else can announce
// one, so the topic a later login is given is the last one announced.
void ChangeTopic(TtblUsers& users, SharedText& topic, ReportFile& report,
                 const SettingsSnapshot& settings, const Request& req);

}  // namespace korvane
