// The login command (112).
#pragma once

#include <string_view>

#include "common/datetime.h"
#include "common/shared_text.h"
#include "config/settings.h"
#include "users/report_file.h"
#include "users/request.h"
#include "users/users_table.h"

namespace korvane {

// The login line check: exactly 16 '|'; field 0 without a space and, upper-cased, without
// "SYSTEM"; fields 6 and 7 integers, 7 in 0..2; fields 11 and 12 in -1..72; field 15 in 0..3.
// Never throws.
bool IsValidLoginLine(std::string_view args);

struct LoginPlace {
  TtblUsers& users;
  ReportFile& report;
  const SettingsSnapshot& settings;
  const SharedText& topic;
  const Clock& now;
};

// 112: checks, stores the fields, answers 212, announces the user, sends the topic and the list.
void Login(const LoginPlace& place, const Request& req);

}  // namespace korvane
