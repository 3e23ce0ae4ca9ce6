#include <string>

#include "config/access_rules.h"
#include "messaging/chat.h"
#include "users/broadcast.h"
#include "users/user_lines.h"

namespace korvane {

void ChangeTopic(TtblUsers& users, SharedText& topic, ReportFile& report,
                 const SettingsSnapshot& settings, const Request& req) {
  const TUsersHistory& sender = req.sender;  // our own record: no lock needed
  if (!settings.EveryoneCanChangeTopic() &&
      !MayChangeTopic(settings, {sender.Nick.view(), sender.ClientId.view(), sender.PeerIP.view()})) {
    return;
  }
  const std::string line = NoticeLine(sender.Nick.view(), req.args);
  {
    std::lock_guard lock(users.mutex);
    BroadcastLocked(users, req.out, line, Audience::kOnline);
    // Stored once everyone online has been told, and before another change can be announced.
    topic.Set(std::string(req.args));
    if (settings.SaveTopicToFile()) report.QueueTopic(req.args);  // in the same order
  }
}

}  // namespace korvane
