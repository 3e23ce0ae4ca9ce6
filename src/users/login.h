// The login command (112).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/datetime.h"
#include "common/shared_text.h"
#include "config/settings.h"
#include "net/line_sink.h"
#include "users/report_file.h"
#include "users/request.h"
#include "users/tuning.h"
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
// On a connection that is logged in already, the nick it had leaves first (Depart), whatever the
// new login's outcome; the nick it had still counts as taken for that login.
void Login(const LoginPlace& place, const Request& req);

// Why a logged-in user left, as the log gives it.
enum class Departure { kClientClosed, kServerClosed, kBanSweep, kStop, kNewLogin };
std::string_view DepartureText(Departure why);

// A logged-in record's nick leaves: its status goes to 4, every other open connection receives
// "016 <nick> 4", an offline entry of it is appended and the departure is logged. The record
// stays in the table as it is otherwise: the caller removes it or empties its nick.
void DepartLocked(TtblUsers& users, ReportFile& report, const SettingsSnapshot& settings,
                  TUsersHistory& record, TDateTime now, const LineSink& out, Departure why)
    REQUIRES(users.mutex);

// Removes the oldest offline entries past MaxOfflineEntries, and past the user-list budget
// (counting the live records too when measureLive: a login does, a departure need not). Logs and
// counts when it removes any; peerIP is the address that arrived or left. With the report on, a
// removed entry's [Users] line goes too unless another record keeps its nick, so the report is
// bounded by the table. Returns how many went.
std::size_t KeepUserListBounded(TtblUsers& users, const SettingsSnapshot& settings,
                                std::string_view peerIP, bool measureLive,
                                ReportFile* report = nullptr);
// Times KeepUserListBounded removed entries, since the process started.
uint64_t OfflineEntryLimitFirings();

}  // namespace korvane
