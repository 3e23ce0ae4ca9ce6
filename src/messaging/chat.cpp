#include "messaging/chat.h"

#include <string>
#include <string_view>

#include "messaging/relay_parse.h"
#include "messaging/word_filter.h"

namespace korvane {

namespace {

std::string WarningLine(const SettingsSnapshot& settings, std::string_view nick) {
  return "126 System " + FormatWarning(settings.VulgarWarningMessage(), nick) + "\r\n";
}

}  // namespace

void PublicChat(const TtblUsers& users, const SettingsSnapshot& settings, const Request& req) {
  const SpaceForm parts = SplitSpaceForm(req.args);
  const UserRef target = users.FindOnlineUser(parts.target);
  if (!target) return;
  const std::string nick = req.sender.Nick.str();  // our own record: no lock needed

  if (settings.BlockVulgarWords() && HasListedWord(settings.VulgarWords(), parts.payload)) {
    req.Reply(WarningLine(settings, nick));
    return;
  }
  if (!target->LiveConnection()) return;
  // A recipient whose write fails is closed by Send; the sender's command goes on regardless, and
  // there is nobody left to warn.
  if (!target->Send(req.out, "126 " + nick + " " + std::string(parts.payload) + "\r\n")) return;
  if (HasListedWord(settings.VulgarWords(), parts.payload)) {
    target->Send(req.out, WarningLine(settings, nick));
  }
}

}  // namespace korvane
