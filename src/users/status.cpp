#include "users/status.h"

#include "server/server_context.h"

namespace korvane {

namespace {

void WriteReportEntry(ServerContext& ctx, const TUsersHistory& record) {
  if (record.Nick.empty() || !ctx.settings.SaveUsersListToFile()) return;
  std::string nick, message;
  int32_t status;
  {
    auto lock = ctx.UsersTable.Acquire();
    nick = record.Nick.str();
    message = record.StatusMessage.str();
    status = record.Status.load();
  }
  ctx.report.WriteUser(nick, status, message);
}

}  // namespace

void SetStatus(ServerContext& ctx, TUsersHistory& record, int32_t value) {
  record.Status.store(value);
  WriteReportEntry(ctx, record);
}

void SetStatusMessage(ServerContext& ctx, TUsersHistory& record, std::string_view text) {
  {
    auto lock = ctx.UsersTable.Acquire();
    record.StatusMessage = text;
  }
  WriteReportEntry(ctx, record);
}

}  // namespace korvane
