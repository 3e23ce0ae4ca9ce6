// WildcardMatch against a full wildcard matcher: the same answer for every pattern in which no
// '?' directly follows a '*'; with one, it may refuse what the full match accepts, never the
// reverse. SideMatch is checked against its plain substring rule.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/access_rules.h"
#include "fuzz_check.h"

namespace {

// Classic dynamic-programming match: '*' any run, '?' one byte, the rest themselves.
bool FullMatch(std::string_view pattern, std::string_view value) {
  if (pattern.empty() || value.empty()) return false;
  std::vector<char> row(value.size() + 1, 0), next(value.size() + 1, 0);
  row[0] = 1;
  for (char p : pattern) {
    std::fill(next.begin(), next.end(), 0);
    if (p == '*') {
      char any = 0;
      for (std::size_t v = 0; v <= value.size(); ++v) next[v] = any = any || row[v];
    } else {
      for (std::size_t v = 0; v < value.size(); ++v) {
        next[v + 1] = row[v] && (p == '?' || p == value[v]);
      }
    }
    row.swap(next);
  }
  return row[value.size()];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string pattern = in.ConsumeRandomLengthString(300);
  const std::string value = in.ConsumeRemainingBytesAsString();
  if (value.size() > 300) return 0;

  const bool got = korvane::WildcardMatch(pattern, value);
  const bool full = FullMatch(pattern, value);
  if (pattern.find("*?") == std::string::npos) {
    FUZZ_CHECK(got == full);
  } else {
    FUZZ_CHECK(!got || full);
  }

  std::string rest;
  std::copy_if(pattern.begin(), pattern.end(), std::back_inserter(rest),
               [](char c) { return c != '*'; });
  const bool side = rest.size() == pattern.size()
                        ? pattern == value
                        : !rest.empty() && value.find(rest) != std::string::npos;
  FUZZ_CHECK(korvane::SideMatch(pattern, value) == side);
  return 0;
}
