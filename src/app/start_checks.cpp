/*
 * Adds to a configuration check what its text alone cannot show, asking about the stored-messages
 * file, the pid file and the admin settings in turn. One finding does not end the search, so a
 * single call can report several.
 */
#include "app/start_checks.h"

#include <exception>
#include <memory>

#include "admin/admin_settings.h"
#include "app/pid_file.h"
#include "config/file_read.h"
#include "config/settings.h"
#include "stored/stored_db.h"

namespace korvane {

void AddStartChecks(ConfigCheck& check, const std::string& configPath,
                    const std::optional<std::string>& pidFile) {
  std::optional<std::string> content;
  try {
    content = detail::ReadWholeFile(configPath);
  } catch (const std::exception&) {
    return;  // the check holds the error already
  }
  // With no content the checks go on over an empty IniFile, judging the settings as they stand
  // without entries.
  const SettingsSnapshot settings(std::make_shared<const IniFile>(
      content ? IniFile::Parse(*content) : IniFile()));
  // Where the start would stop, each in the words of its own error.
  if (const std::string& stored = settings.StoredMessagesFile(); !stored.empty()) {
    // Resolved as OpenStoredMessages does it, so the path checked is the one the start opens.
    std::string problem = StoredFileProblem(PathBesideConfig(configPath, stored));
    if (!problem.empty()) check.problems.push_back({true, 0, problem + ": the server cannot start"});
  }
  if (pidFile) {
    std::string problem = PidFileProblem(*pidFile);
    if (!problem.empty()) check.problems.push_back({true, 0, problem + ": the server cannot start"});
  }
  for (std::string& warning : admin::AdminConfigWarnings(admin::ReadAdminSettings(settings, configPath))) {
    check.problems.push_back({false, 0, std::move(warning)});
  }
}

}  // namespace korvane
