/*
 * Changes to a record are made under the exclusive users-table lock, with users.Changed called in
 * the same hold. The lock is released before the report step, which takes it again to read the
 * record as it then stands.
 */
#include "users/status.h"

#include <algorithm>

#include "common/table_mutex.h"

namespace korvane {

namespace {

// The entry is read and queued under one hold, so of two threads changing the same record, the one
// queued last carries the latest state. It may already include another thread's change.
void QueueReportEntry(TtblUsers& users, ReportFile& report, const SettingsSnapshot& settings,
                      const TUsersHistory& record) {
  if (record.Nick.empty() || !settings.SaveUsersListToFile()) return;
  std::lock_guard lock(users.mutex);
  report.QueueUser(record.Nick.view(), record.Status.load(), record.StatusMessage.view());
}

}  // namespace

void SetStatus(TtblUsers& users, ReportFile& report, const SettingsSnapshot& settings,
               TUsersHistory& record, int32_t value) {
  {
    std::lock_guard lock(users.mutex);
    record.Status.store(value);
    users.Changed(record);
  }
  QueueReportEntry(users, report, settings, record);
}

void SetStatusOfAll(TtblUsers& users, ReportFile& report, const SettingsSnapshot& settings,
                    const std::vector<UserRef>& records, int32_t value) {
  // Nearly always every one is at the value already (offline entries): then the lock is not needed.
  const bool any = std::any_of(records.begin(), records.end(),
                               [value](const UserRef& r) { return r->Status.load() != value; });
  if (any) {
    std::lock_guard lock(users.mutex);
    for (const UserRef& record : records) {
      // Tested again because the first look was made without the lock, and another thread may have
      // set the value since.
      if (record->Status.load() == value) continue;
      record->Status.store(value);
      users.Changed(*record);
    }
  }
  if (!settings.SaveUsersListToFile()) return;
  std::vector<ReportFile::UserEntry> entries;
  entries.reserve(records.size());
  {
    SharedTableLock lock(users.mutex);  // reads only: look-ups go on beside it
    // The texts are copied, so the entries stay valid after the lock is released and the record
    // changes.
    for (const UserRef& record : records) {
      if (record->Nick.empty()) continue;
      entries.push_back({record->Nick.str(), record->Status.load(), record->StatusMessage.str()});
    }
  }
  report.QueueUsers(entries);
}

// The report gets the text as the record stores it, not the argument.
void SetStatusMessage(TtblUsers& users, ReportFile& report, const SettingsSnapshot& settings,
                      TUsersHistory& record, std::string_view text) {
  {
    std::lock_guard lock(users.mutex);
    record.StatusMessage = text;
    users.Changed(record);
  }
  QueueReportEntry(users, report, settings, record);
}

}  // namespace korvane
