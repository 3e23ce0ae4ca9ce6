#include "users/status_commands.h"

#include <string>

#include "users/broadcast.h"
#include "users/status.h"
#include "users/user_lines.h"

namespace korvane {

// Each command holds the users-table lock from the change to the end of its broadcast, so a login
// sees either the old value and then the broadcast, or the new value and no broadcast: never the
// same change twice.
void SetStatusCommand(TtblUsers& users, ReportFile& report, const SettingsSnapshot& settings,
                      const Request& req) {
  TUsersHistory& me = req.sender;
  const int32_t value = StrToInt(req.args);  // not a number: the command fails, nothing changed
  std::lock_guard lock(users.mutex);
  SetStatus(users, report, settings, me, value);
  if (value == kStatusPlain) SetStatusMessage(users, report, settings, me, "");
  std::string line;
  line.append("016 ").append(me.Nick.view()).append(" ").append(req.args).append("\r\n");
  BroadcastLocked(users, req.out, line, Audience::kOnline);
}

void SetStatusMessageCommand(TtblUsers& users, ReportFile& report,
                             const SettingsSnapshot& settings, const Request& req) {
  TUsersHistory& me = req.sender;
  std::lock_guard lock(users.mutex);
  SetStatusMessage(users, report, settings, me, req.args);
  // The text as received, not as stored (cut to 255).
  BroadcastLocked(users, req.out, BuildStatusMessageLine(me.Nick.view(), req.args),
                  Audience::kOnline);
}

}  // namespace korvane
