// The strict integer conversion against a reference written another way (std::from_chars over the
// digits), and the round trip of every 32-bit value through its decimal and hex spellings.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"
#include "fuzz_check.h"

namespace {

// Reads the text in a fixed order: leading spaces, at most one sign, at most one hex prefix, then
// digits to the very end. So "  -$1F" gives -31, while "5 " is refused for its trailing space.
std::optional<int32_t> Reference(std::string_view text) {
  std::size_t i = text.find_first_not_of(' ');
  if (i == std::string_view::npos) return std::nullopt;
  text.remove_prefix(i);
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // Only one prefix is taken: "$x1" leaves "x1", which fails the digit check.
  for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
    if (text.starts_with(prefix)) {
      base = 16;
      text.remove_prefix(prefix.size());
      break;
    }
  }
  // A lone sign or a bare prefix, such as "-$", ends here.
  if (text.empty()) return std::nullopt;
  // from_chars takes neither a sign nor a prefix here, so every byte must be a digit of the base.
  for (char c : text) {
    const bool digit = (c >= '0' && c <= '9') ||
                       (base == 16 && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!digit) return std::nullopt;
  }
  uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (base == 16) {
    // Hex spells a 32-bit pattern, not a signed range: "$FFFFFFFF" is -1 and "-$FFFFFFFF" is 1.
    // Negating as unsigned wraps, where negating INT32_MIN as signed would overflow.
    if (magnitude > 0xFFFFFFFFull) return std::nullopt;
    const uint32_t bits = static_cast<uint32_t>(magnitude);
    return static_cast<int32_t>(negative ? 0u - bits : bits);
  }
  // Must come before the cast to int64_t, or 18446744073709551615 would turn into -1 and pass the
  // range check.
  if (magnitude > (1ull << 32)) return std::nullopt;
  const int64_t value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<int32_t> got = korvane::TryStrToInt(text);
  FUZZ_CHECK(got == Reference(text));
  bool threw = false;
  try {
    // If StrToInt returns for refused text, threw stays false and the check after the catch fails.
    FUZZ_CHECK(korvane::StrToInt(text) == got.value_or(0));
  } catch (const korvane::CommandError&) {
    threw = true;
  }
  FUZZ_CHECK(threw == !got.has_value());

  // The same bytes, taken raw, serve as the value, so its spellings are tested even when the text
  // is no number.
  if (size >= 4) {
    int32_t value;
    std::memcpy(&value, data, sizeof value);
    const uint32_t bits = static_cast<uint32_t>(value);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", bits);
    FUZZ_CHECK(korvane::TryStrToInt(std::to_string(value)) == value);
    FUZZ_CHECK(korvane::TryStrToInt("  $" + std::string(hex)) == value);
    // The negated pattern: for 1, "-0x1" must read as -1; INT32_MIN gives itself.
    FUZZ_CHECK(korvane::TryStrToInt("-0x" + std::string(hex)) == static_cast<int32_t>(0u - bits));
  }
  return 0;
}
