// The public-chat word filter and its warning text, kept pure so they can be tested and fuzzed
// on their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// True when some word of the list, upper-cased, occurs anywhere in the upper-cased text. Upper
// case is std::toupper byte by byte under the process locale (the host's LC_CTYPE, set at start);
// an empty word matches nothing.
bool HasListedWord(const std::vector<std::string>& words, std::string_view text);

// The warning text from the operator's format: the first "%s" takes the nick and "%%" gives "%".
// The format comes from the configuration file, so it never reaches printf: any other '%' form
// or a second "%s" throws CommandError.
std::string FormatWarning(std::string_view format, std::string_view nick);

}  // namespace korvane
