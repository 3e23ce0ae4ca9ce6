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

void SetStatusOfAll(TtblUsers& users, ReportFile& report, const SettingsSnapshot& settings,
                    const std::vector<UserRef>& records, int32_t value) {
  for (const UserRef& record : records) record->Status.store(value);
  if (!settings.SaveUsersListToFile()) return;
  std::vector<ReportFile::UserEntry> entries;
  entries.reserve(records.size());
  {
    std::lock_guard lock(users.mutex);
    for (const UserRef& record : records) {
      if (record->Nick.empty()) continue;
      entries.push_back({record->Nick.str(), record->Status.load(), record->StatusMessage.str()});
    }
  }
  report.QueueUsers(entries);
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
