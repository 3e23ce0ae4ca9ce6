// One version of the configuration file, parsed once: every [General] setting resolved against
// the table's defaults, every list section read into its entries, and the access lists indexed so
// that a check costs what a short list does. Immutable once built; shared by every reader of that
// version.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/log.h"
#include "config/ini_file.h"
#include "config/setting_table.h"

namespace korvane {

// One [Ban], [Topic] or [NickAllow] entry.
struct TAccessUsers {
  std::string Nick;             // key, [NickAllow] only
  std::string ClientIdPattern;  // value before the first '|'
  std::string IPPattern;        // value after the first '|', cut to 255
};

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// The side patterns of one list, as the side match reads them: a pattern without '*' must equal
// the value, one with '*' must (stars dropped, something left) occur in it. Any entry matching is
// all a [Ban] or [Topic] check asks, so the order of the entries does not count here.
struct SideIndex {
  // Views of the patterns of the version's own entries, which never move once it is built.
  std::unordered_set<std::string_view> exact;
  std::vector<std::string> parts;  // distinct, non-empty

  void Add(std::string_view pattern);
  bool Matches(std::string_view value) const;
};

struct SettingsVersion {
  explicit SettingsVersion(std::shared_ptr<const IniFile> parsed);
  SettingsVersion(const SettingsVersion&) = delete;  // the indexes view its own entries
  SettingsVersion& operator=(const SettingsVersion&) = delete;

  std::shared_ptr<const IniFile> document;
  std::array<int32_t, kSettingCount> numbers{};  // numbers and booleans
  std::array<std::string, kSettingCount> texts;  // the text settings
  LogLevel logLevel = LogLevel::kInfo;

  std::vector<TAccessUsers> ban, topic, nickAllow;
  std::vector<std::string> ipAllow, vulgarWords, exempt;

  SideIndex banClientIds, banIPs, topicClientIds, topicIPs;
  // [NickAllow] patterns by nick: (client id, address) wildcards in section order.
  std::unordered_map<std::string, std::vector<std::pair<std::string, std::string>>, TextHash,
                     std::equal_to<>>
      nickAllowByNick;
  TextSet ipAllowLower;  // [IPAllow] values, ASCII letters lowered
};

}  // namespace korvane
