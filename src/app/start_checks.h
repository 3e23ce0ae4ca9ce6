// What a start finds wrong beyond the file's text: the admin listener's token and address, and
// (for --check-config) the files the start opens. Added to the file's own check, so that
// --check-config and a daemon start's caller see the same lines.
#pragma once

#include <optional>
#include <string>

#include "config/config_check.h"

namespace korvane {

// Appends to `check` the problems a start with this file would meet: the admin listener's
// warnings, and, as errors, a stored-messages file and a pid file (when given) that the start would
// refuse, each in the words of the start's own error. Reads the file again (nothing is added when
// it cannot be read: the check says so already).
void AddStartChecks(ConfigCheck& check, const std::string& configPath,
                    const std::optional<std::string>& pidFile = std::nullopt);

}  // namespace korvane
