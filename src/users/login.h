// The login command's line check, kept public so it can be driven on its own.
#pragma once

#include <string_view>

namespace korvane {

// True for any code but 112. For 112: exactly 16 '|'; field 0 without a space and, upper-cased,
// without "SYSTEM"; fields 6 and 7 integers, 7 in 0..2; fields 11 and 12 in -1..72; field 15 in
// 0..3. Never throws.
bool IsValidLoginLine(int code, std::string_view args);

}  // namespace korvane
