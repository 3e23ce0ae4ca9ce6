// The minute ping run: a keep-alive line to every connection, offline marking of the entries
// without one, and the ban sweep.
#pragma once

#include "config/settings.h"
#include "net/line_sink.h"
#include "users/report_file.h"
#include "users/users_table.h"

namespace korvane {

// The ban list is read once for the whole run. Lines go through out; give it a batch so the sends
// happen after the users-table lock is released. A fault of one connection closes that connection
// and the run goes on.
void PingRun(TtblUsers& users, ReportFile& report, const SettingsSnapshot& settings,
             const LineSink& out);

}  // namespace korvane
