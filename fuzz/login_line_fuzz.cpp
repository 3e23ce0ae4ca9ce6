// The login line check on any code and argument text, against the rules written out again here.
// A line it accepts must also be one the login can store without failing: at least sixteen
// fields, and every number field converts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "fuzz_check.h"
#include "users/login.h"

namespace {

bool Number(std::string_view text, int32_t low, int32_t high) {
  const auto value = korvane::TryStrToInt(text);
  return value && *value >= low && *value <= high;
}

bool Reference(std::string_view args) {
  std::size_t bars = 0;
  for (char c : args) bars += c == '|';
  if (bars != 16) return false;
  const auto f = korvane::SplitFields(args);
  std::string upper(f[0]);
  for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  return f[0].find(' ') == std::string_view::npos && upper.find("SYSTEM") == std::string::npos &&
         Number(f[6], INT32_MIN, INT32_MAX) && Number(f[7], 0, 2) && Number(f[11], -1, 72) &&
         Number(f[12], -1, 72) && Number(f[15], 0, 3);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view args(reinterpret_cast<const char*>(data), size);

  FUZZ_CHECK(korvane::IsValidLoginLine(args) == Reference(args));
  if (korvane::IsValidLoginLine(args)) {
    const auto f = korvane::SplitFields(args);
    FUZZ_CHECK(f.size() >= 16);
    for (int i : {6, 7, 11, 12, 15}) (void)korvane::StrToInt(f[static_cast<std::size_t>(i)]);
  }
  return 0;
}
