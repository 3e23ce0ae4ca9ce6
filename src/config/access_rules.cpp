/*
 * Decides from a settings snapshot whether a client is banned, may change the topic, may use a
 * nick, or is let off the per-address limit. The ban and topic tests ask the snapshot's indexes,
 * where a match on either side is enough; the nick test looks up the exact nick first and then
 * needs both sides to match. Nothing is kept between calls.
 */
#include "config/access_rules.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace korvane {

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// The parts around a '*' are joined before the search, so "a*c" looks for "ac": it matches "xacy"
// but not "abc".
bool SideMatch(std::string_view pattern, std::string_view value) {
  if (pattern.find('*') == std::string_view::npos) return pattern == value;
  std::string rest;
  std::copy_if(pattern.begin(), pattern.end(), std::back_inserter(rest),
               [](char c) { return c != '*'; });
  return !rest.empty() && value.find(rest) != std::string_view::npos;
}

// Deliberately not a full backtracking matcher: the server's rule is this exact procedure,
// including the values it refuses when a '?' directly follows a '*'.
bool WildcardMatch(std::string_view pattern, std::string_view value) {
  if (pattern.empty() || value.empty()) return false;

  constexpr std::size_t kUnset = std::string_view::npos;
  std::size_t p = 0;
  std::size_t v = 0;
  // The restart point: rp is the pattern position just after the last '*', rv the value position
  // just after the last literal found while searching. While they are unset no '*' has come, so a
  // mismatch is final.
  std::size_t rp = kUnset;
  std::size_t rv = kUnset;
  bool searching = false;

  for (;;) {
    if (!searching) {
      if (p == pattern.size()) {
        if (v == value.size()) return true;
        if (rp == kUnset || rv == kUnset) return false;
        v = rv;
        p = rp;
        searching = true;
        continue;
      }
      const char c = pattern[p];
      if (c == '*') {
        ++p;
        rp = p;
        searching = true;
      } else if (c == '?') {
        if (v == value.size()) return false;
        ++p;
        ++v;
      } else {
        if (v == value.size()) return false;
        if (value[v] == c) {
          ++p;
          ++v;
        } else {
          if (rp == kUnset || rv == kUnset) return false;
          v = rv;
          p = rp;
          searching = true;
        }
      }
    } else {
      // The pattern ended with no literal left to find after its last '*', so the rest of the
      // value matches whatever it is.
      if (p == pattern.size()) return true;
      const char c = pattern[p];
      if (c == '*') {
        ++p;
        rp = p;
      } else if (c == '?') {
        if (v == value.size()) return false;
        ++p;
        ++v;
      } else {
        while (v < value.size() && value[v] != c) ++v;
        if (v == value.size()) return false;
        ++v;
        // A restart resumes behind this hit, and a '?' after the '*' then takes one more
        // character. So "*?b" refuses "xbb": the first 'b' sets rv to 2, the '?' takes the last
        // 'b', and none is left to find.
        rv = v;
        ++p;
        searching = false;
      }
    }
  }
}

// Any entry whose either side matches: the index answers that without walking the entries.
bool IsBanned(const SettingsSnapshot& settings, const AccessSubject& who) {
  const SettingsVersion& v = settings.version();
  return v.banClientIds.Matches(who.clientId) || v.banIPs.Matches(who.peerIP);
}

bool MayChangeTopic(const SettingsSnapshot& settings, const AccessSubject& who) {
  const SettingsVersion& v = settings.version();
  return v.topicClientIds.Matches(who.clientId) || v.topicIPs.Matches(who.peerIP);
}

bool IsNickAllowed(const SettingsSnapshot& settings, const AccessSubject& who) {
  const auto& byNick = settings.version().nickAllowByNick;
  const auto entries = byNick.find(who.nick);
  if (entries == byNick.end()) return false;
  for (const auto& [clientIdPattern, ipPattern] : entries->second) {
    // An empty client ID or address fails here even against "*", since WildcardMatch refuses empty
    // values.
    if (WildcardMatch(clientIdPattern, who.clientId) && WildcardMatch(ipPattern, who.peerIP)) {
      return true;
    }
  }
  return false;
}

bool IsIPAllowed(const SettingsSnapshot& settings, std::string_view peerIP) {
  std::string lower(peerIP);
  for (char& c : lower) c = LowerAscii(c);
  // Only the peer's side is folded here, so the set has to hold its entries in lower case already.
  const TextSet& allowed = settings.version().ipAllowLower;
  return allowed.find(lower) != allowed.end();
}

bool IsExemptFromAddressLimit(const SettingsSnapshot& settings, std::string_view peerIP) {
  // All of 127.0.0.0/8 is this host's own.
  if (peerIP.substr(0, 4) == "127." && settings.ExemptLoopback()) return true;
  for (const std::string& pattern : settings.ExemptList()) {
    if (WildcardMatch(pattern, peerIP)) return true;
  }
  return false;
}

}  // namespace korvane
