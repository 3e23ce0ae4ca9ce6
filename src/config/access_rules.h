// The operator's access rules: ban, topic, nick allow and IP allow. Every check re-reads its
// section from the configuration file.
#pragma once

#include <string_view>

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

bool IsBanned(const Settings& settings, const AccessSubject& who);
bool MayChangeTopic(const Settings& settings, const AccessSubject& who);
bool IsNickAllowed(const Settings& settings, const AccessSubject& who);
// Exact match against an [IPAllow] value, letter case ignored.
bool IsIPAllowed(const Settings& settings, std::string_view peerIP);

}  // namespace korvane
