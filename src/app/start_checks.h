// What a start finds wrong beyond the file's text: the admin listener's token and address, and
// (for --check-config) the files the start opens. Added to the file's own check, so that
// --check-config and a daemon start's caller see the same lines.
#pragma once

#include <optional>
#include <string>

#include "config/config_check.h"

namespace korvane {

// Appends to `check` the problems a start with this file would meet. Reads the file again
// (nothing is added when it cannot be read: the check says so already).
void AddStartChecks(ConfigCheck& check, const std::string& configPath);

}  // namespace korvane
