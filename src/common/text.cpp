/*
 * Turns the raw text of a command into fields and numbers. SplitFields cuts a line into views,
 * FieldAt picks one with a bounds check, and StrToInt or TryStrToInt converts it through
 * detail::ParseInt32, which holds the number grammar. A refused number is nullopt until StrToInt
 * turns it into a CommandError. The views own nothing, so the text given to SplitFields must
 * outlive its fields.
 */
#include "common/text.h"

#include "common/int_parse.h"

namespace korvane {

namespace {

int HexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

}  // namespace

namespace detail {

std::optional<int32_t> ParseInt32(std::string_view text, bool allowLeadingSpaces, bool allowBareX) {
  std::size_t i = 0;
  if (allowLeadingSpaces) {
    while (i < text.size() && text[i] == ' ') ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::string_view rest = text.substr(i);
  bool hex = false;
  if (rest.starts_with('$')) {
    hex = true;
    rest.remove_prefix(1);
  } else if (rest.starts_with("0x") || rest.starts_with("0X")) {
    hex = true;
    rest.remove_prefix(2);
  } else if (allowBareX && (rest.starts_with('x') || rest.starts_with('X'))) {
    hex = true;
    rest.remove_prefix(1);
  }
  // Empty text ends here, and so does a sign or prefix with no digits, such as "-" or "$".
  if (rest.empty()) return std::nullopt;

  if (hex) {
    // All 32 bits may be used; the sign then applies to their signed reading, modulo 2^32.
    uint64_t magnitude = 0;
    for (char ch : rest) {
      int digit = HexDigit(ch);
      if (digit < 0) return std::nullopt;
      magnitude = magnitude * 16 + static_cast<uint64_t>(digit);
      // Tested after each digit, so the value stays below 2^36 and a long run of digits cannot
      // wrap the 64 bits.
      if (magnitude > 0xFFFFFFFFull) return std::nullopt;
    }
    uint32_t bits = static_cast<uint32_t>(magnitude);
    // "-$1" gives 0xFFFFFFFF, read as -1, and "-$FFFFFFFF" gives 1.
    if (negative) bits = 0u - bits;
    return static_cast<int32_t>(bits);
  }

  // Decimal: the magnitude may reach 2^31 only for a negative value.
  const uint64_t limit = negative ? 2147483648ull : 2147483647ull;
  uint64_t magnitude = 0;
  for (char ch : rest) {
    if (ch < '0' || ch > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(ch - '0');
    if (magnitude > limit) return std::nullopt;
  }
  // The sign is applied in 64 bits, because 2147483648 does not fit int32 until it is negated.
  int64_t value = static_cast<int64_t>(magnitude);
  return static_cast<int32_t>(negative ? -value : value);
}

}  // namespace detail

std::vector<std::string_view> SplitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    std::size_t bar = text.find('|');
    if (bar == std::string_view::npos) {
      fields.push_back(text);
      break;
    }
    fields.push_back(text.substr(0, bar));
    // After a final bar nothing is left, so the loop ends without adding an empty last field.
    text.remove_prefix(bar + 1);
  }
  return fields;
}

std::string_view FieldAt(const std::vector<std::string_view>& fields, std::size_t n) {
  if (n >= fields.size()) throw CommandError("missing field");
  return fields[n];
}

std::optional<int32_t> TryStrToInt(std::string_view text) {
  return detail::ParseInt32(text, /*allowLeadingSpaces=*/true, /*allowBareX=*/true);
}

int32_t StrToInt(std::string_view text) {
  std::optional<int32_t> value = TryStrToInt(text);
  if (!value) throw CommandError("not an integer");
  return *value;
}

std::size_t CountChar(std::string_view text, char ch) {
  std::size_t count = 0;
  for (char c : text) count += c == ch;
  return count;
}

std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

}  // namespace korvane
