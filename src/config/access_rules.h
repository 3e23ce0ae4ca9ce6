// The operator's access rules: ban, topic, nick allow and IP allow, each read from a settings
// snapshot.
#pragma once

#include <string_view>
#include <vector>

#include "config/settings.h"

namespace korvane {

// The fields of a user record that the rules look at (stored values, after cutting).
struct AccessSubject {
  std::string_view nick;
  std::string_view clientId;
  std::string_view peerIP;
};

// No '*': exact equality. Otherwise every '*' is removed; nothing left never matches; else a
// substring test.
bool SideMatch(std::string_view pattern, std::string_view value);

// Whole-text wildcard match by the server's fixed procedure ('*' any run, '?' one character;
// an empty pattern or value never matches; a '?' right after '*' may refuse some values).
bool WildcardMatch(std::string_view pattern, std::string_view value);

bool IsBanned(const SettingsSnapshot& settings, const AccessSubject& who);
bool MayChangeTopic(const SettingsSnapshot& settings, const AccessSubject& who);
bool IsNickAllowed(const SettingsSnapshot& settings, const AccessSubject& who);
// Exact match against an [IPAllow] value, letter case ignored.
bool IsIPAllowed(const SettingsSnapshot& settings, std::string_view peerIP);
// Not held to MaxConnectionsPerAddress: an address that an [Exempt] wildcard matches as a whole
// (as in [NickAllow]), or this host's own loopback address while ExemptLoopback is on.
bool IsExemptFromAddressLimit(const SettingsSnapshot& settings, std::string_view peerIP);

// The same against the file as it is now (may wait for the reader: not for an event loop).
inline bool IsBanned(const Settings& s, const AccessSubject& who) {
  return IsBanned(s.Snapshot(), who);
}
inline bool MayChangeTopic(const Settings& s, const AccessSubject& who) {
  return MayChangeTopic(s.Snapshot(), who);
}
inline bool IsNickAllowed(const Settings& s, const AccessSubject& who) {
  return IsNickAllowed(s.Snapshot(), who);
}
inline bool IsIPAllowed(const Settings& s, std::string_view peerIP) {
  return IsIPAllowed(s.Snapshot(), peerIP);
}

}  // namespace korvane
