// The operator's window's two [General] settings, AdminListen and AdminTokenFile, and what
// --check-config says about them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"

namespace korvane::admin {

struct AdminSettings {
  std::string listen;     // as written: "127.0.0.1:5481", or "" for no listener
  std::string address;    // its IPv4 address
  int port = 0;
  std::string tokenFile;  // absolute (beside the configuration when written relative), or ""
  std::string problem;    // why `listen` cannot be used, or ""
};

constexpr int kDefaultAdminPort = 5481;

// From one version of the file; a relative token file is taken beside configPath.
AdminSettings ReadAdminSettings(const SettingsSnapshot& settings, const std::string& configPath);

// For --check-config: a token shorter than 16 characters, a token file that others can read, an
// AdminListen that is not on loopback, an AdminListen that does not parse. Each one line.
std::vector<std::string> AdminConfigWarnings(const AdminSettings& settings);

}  // namespace korvane::admin
