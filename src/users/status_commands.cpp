#include <string>

#include "server/commands.h"
#include "users/status.h"
#include "users/user_lines.h"

namespace korvane {

namespace {

// To every record that is not in state 4, last to first. A recipient whose write fails is closed
// by the write itself and the walk goes on.
void SendToOnline(TtblUsers& table, std::string_view line) {
  auto lock = table.Acquire();
  const auto& records = table.RecordsLocked();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if ((*it)->Status.load() != 4) (*it)->Send(line);
  }
}

}  // namespace

// Each command holds the users-table lock from the change to the end of its broadcast, so a login
// sees either the old value and then the broadcast, or the new value and no broadcast: never the
// same change twice.
void OnSetStatus(Command& cmd) {
  TUsersHistory& me = *cmd.sender;
  const int32_t value = StrToInt(cmd.args);  // not a number: the command fails, nothing changed
  auto lock = cmd.ctx.UsersTable.Acquire();
  SetStatus(cmd.ctx, me, value);
  if (value == 0) SetStatusMessage(cmd.ctx, me, "");
  std::string line;
  line.append("016 ").append(me.Nick.view()).append(" ").append(cmd.args).append("\r\n");
  SendToOnline(cmd.ctx.UsersTable, line);
}

void OnSetStatusMessage(Command& cmd) {
  TUsersHistory& me = *cmd.sender;
  auto lock = cmd.ctx.UsersTable.Acquire();
  SetStatusMessage(cmd.ctx, me, cmd.args);
  // The text as received, not as stored (cut to 255).
  SendToOnline(cmd.ctx.UsersTable, Build872Line(me.Nick.view(), cmd.args));
}

}  // namespace korvane
