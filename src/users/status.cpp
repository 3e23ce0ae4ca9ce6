#include "users/status.h"

namespace korvane {

namespace {

void QueueReportEntry(TtblUsers& users, ReportFile& report, const SettingsSnapshot& settings,
                      const TUsersHistory& record) {
  if (record.Nick.empty() || !settings.SaveUsersListToFile()) return;
  std::lock_guard lock(users.mutex);
  report.QueueUser(record.Nick.view(), record.Status.load(), record.StatusMessage.view());
}

}  // namespace

void SetStatus(TtblUsers& users, ReportFile& report, const SettingsSnapshot& settings,
               TUsersHistory& record, int32_t value) {
  record.Status.store(value);
  QueueReportEntry(users, report, settings, record);
}

void SetStatusMessage(TtblUsers& users, ReportFile& report, const SettingsSnapshot& settings,
                      TUsersHistory& record, std::string_view text) {
  {
    std::lock_guard lock(users.mutex);
    record.StatusMessage = text;
  }
  QueueReportEntry(users, report, settings, record);
}

}  // namespace korvane
