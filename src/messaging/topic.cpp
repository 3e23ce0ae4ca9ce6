#include <string>

#include "config/access_rules.h"
#include "server/commands.h"

namespace korvane {

void OnChangeTopic(Command& cmd) {
  ServerContext& ctx = cmd.ctx;
  const TUsersHistory& sender = *cmd.sender;  // our own record: no lock needed
  if (!ctx.settings.EveryoneCanChangeTopic() &&
      !MayChangeTopic(ctx.settings,
                      {sender.Nick.view(), sender.ClientId.view(), sender.PeerIP.view()})) {
    return;
  }

  const std::string line = NoticeLine(sender.Nick.view(), cmd.args);
  {
    auto lock = ctx.UsersTable.Acquire();
    const auto& records = ctx.UsersTable.RecordsLocked();
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      // A failed write closes only that recipient; the others still get the line.
      if ((*it)->Status.load() != 4) (*it)->Send(line);
    }
  }
  // Stored only once everyone online has been told.
  ctx.ServerTopic.Set(std::string(cmd.args));
  if (ctx.settings.SaveTopicToFile()) ctx.report.WriteTopic(cmd.args);
}

}  // namespace korvane
