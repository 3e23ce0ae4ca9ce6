// SplitFields: the fields joined with '|' give the text back, less one trailing '|'; no field holds
// a '|'; every field views the text itself; FieldAt refuses exactly the fields that are not there.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto fields = korvane::SplitFields(text);

  std::string joined;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) joined += '|';
    joined.append(fields[i]);
    FUZZ_CHECK(fields[i].find('|') == std::string_view::npos);
    FUZZ_CHECK(fields[i].empty() || (fields[i].data() >= text.data() &&
                                     fields[i].data() + fields[i].size() <= text.data() + size));
  }
  std::string_view expected = text;
  if (expected.ends_with('|')) expected.remove_suffix(1);
  FUZZ_CHECK(joined == expected);
  const std::size_t bars = korvane::CountChar(text, '|');
  FUZZ_CHECK(fields.size() == bars + (!text.empty() && !text.ends_with('|') ? 1 : 0));

  for (std::size_t n = 0; n <= fields.size(); ++n) {
    bool threw = false;
    try {
      FUZZ_CHECK(korvane::FieldAt(fields, n) == fields[n]);
    } catch (const korvane::CommandError&) {
      threw = true;
    }
    FUZZ_CHECK(threw == (n == fields.size()));
  }
  return 0;
}
