#include <string>
#include <string_view>

#include "messaging/relay_parse.h"
#include "messaging/word_filter.h"
#include "server/commands.h"

namespace korvane {

namespace {

// The format is read at the moment of the warning, so an edited text counts from the next line.
std::string WarningLine(const Settings& settings, std::string_view nick) {
  return "126 System " + FormatWarning(settings.VulgarWarningMessage(), nick) + "\r\n";
}

}  // namespace

// Each setting and the word list are read at the step that needs them, never kept across lines.
void OnPublicChat(Command& cmd) {
  const SpaceForm parts = SplitSpaceForm(cmd.args);
  const UserRef target = cmd.ctx.UsersTable.FindOnlineUser(parts.target);
  if (!target) return;
  const Settings& settings = cmd.ctx.settings;
  const std::string nick = cmd.sender->Nick.str();  // our own record: no lock needed

  if (settings.BlockVulgarWords() && HasListedWord(settings.VulgarWords(), parts.payload)) {
    cmd.conn.Write(WarningLine(settings, nick));
    return;
  }
  if (!target->LiveConnection()) return;
  // A recipient whose write fails is closed by Send; the sender's command goes on regardless, and
  // there is nobody left to warn.
  if (!target->Send("126 " + nick + " " + std::string(parts.payload) + "\r\n")) return;
  if (HasListedWord(settings.VulgarWords(), parts.payload)) {
    target->Send(WarningLine(settings, nick));
  }
}

}  // namespace korvane
