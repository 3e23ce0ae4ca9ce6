// The one integer reader behind TryStrToInt and the settings' number rule, which differ only in
// whether leading spaces and a bare "x"/"X" hex prefix are accepted.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvane::detail {

std::optional<int32_t> ParseInt32(std::string_view text, bool allowLeadingSpaces, bool allowBareX);

}  // namespace korvane::detail
