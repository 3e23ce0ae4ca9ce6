/*
 * Turns the two admin settings into an address, a port and a token path, and lists what is
 * doubtful about them. Reading never throws for a bad AdminListen: it fills in the problem text,
 * which the warnings repeat and which makes the AdminServer constructor throw.
 */
#include "admin/admin_settings.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include "admin/token.h"
#include "config/settings.h"

namespace korvane::admin {

namespace {
constexpr std::size_t kShortestToken = 16;
}  // namespace

AdminSettings ReadAdminSettings(const SettingsSnapshot& settings, const std::string& configPath) {
  AdminSettings s;
  s.listen = settings.AdminListen();
  const std::string& token = settings.AdminTokenFile();
  // Filled in before the early return, so the token file is checked even when no listener is set.
  if (!token.empty()) s.tokenFile = PathBesideConfig(configPath, token);
  if (s.listen.empty()) return s;
  const auto colon = s.listen.rfind(':');
  s.address = colon == std::string::npos ? s.listen : s.listen.substr(0, colon);
  in_addr parsed{};
  if (::inet_pton(AF_INET, s.address.c_str(), &parsed) != 1) {
    s.problem = "AdminListen " + s.listen + ": not an IPv4 address and port";
    return s;
  }
  if (colon == std::string::npos) {
    s.port = kDefaultAdminPort;
    return s;
  }
  const auto port = Settings::ParseNumber(s.listen.substr(colon + 1));
  // Port 0 passes here; the port really bound is then asked of the listener.
  if (!port || *port < 0 || *port > 65535) {
    s.problem = "AdminListen " + s.listen + ": the port is outside 0-65535";
    return s;
  }
  s.port = *port;
  return s;
}

std::vector<std::string> AdminConfigWarnings(const AdminSettings& s) {
  std::vector<std::string> warnings;
  if (!s.problem.empty()) warnings.push_back(s.problem);
  if (!s.listen.empty() && s.problem.empty() && s.address.rfind("127.", 0) != 0) {
    warnings.push_back("AdminListen " + s.listen +
                       " is not on loopback: the admin listener is reachable from other hosts");
  }
  if (!s.tokenFile.empty()) {
    struct stat st {};
    if (::stat(s.tokenFile.c_str(), &st) != 0) {
      warnings.push_back("AdminTokenFile " + s.tokenFile + " cannot be read");
    } else {
      if ((st.st_mode & S_IROTH) != 0) {
        warnings.push_back("AdminTokenFile " + s.tokenFile + " can be read by other users");
      }
      // stat can succeed on a file this process may not open, so the reading is tried as well.
      const auto token = ReadTokenFile(s.tokenFile);
      if (!token) {
        warnings.push_back("AdminTokenFile " + s.tokenFile + " cannot be read");
      } else if (token->size() < kShortestToken) {
        warnings.push_back("AdminTokenFile " + s.tokenFile + ": the token is shorter than 16 characters");
      }
    }
  } else if (!s.listen.empty()) {
    warnings.push_back("AdminListen is set without AdminTokenFile: every /v1/ request is refused");
  }
  return warnings;
}

}  // namespace korvane::admin
