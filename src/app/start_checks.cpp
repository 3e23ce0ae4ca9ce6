#include "app/start_checks.h"

#include <exception>
#include <memory>

#include "admin/admin_settings.h"
#include "config/file_read.h"
#include "config/settings.h"

namespace korvane {

void AddStartChecks(ConfigCheck& check, const std::string& configPath) {
  std::optional<std::string> content;
  try {
    content = detail::ReadWholeFile(configPath);
  } catch (const std::exception&) {
    return;  // the check holds the error already
  }
  const SettingsSnapshot settings(std::make_shared<const IniFile>(
      content ? IniFile::Parse(*content) : IniFile()));
  for (std::string& warning : admin::AdminConfigWarnings(admin::ReadAdminSettings(settings, configPath))) {
    check.problems.push_back({false, 0, std::move(warning)});
  }
}

}  // namespace korvane
