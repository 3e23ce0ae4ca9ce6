// Small text helpers shared by every command: field splitting, the strict integer conversion and
// fixed-capacity texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

// A command's own fault (missing field, bad number, bad date). The command reader ends the
// sender's connection when a handler throws it (or any other exception).
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Splits at '|'. "" -> {}, "a|b" and "a|b|" -> {a,b}, "a||b" -> {a,"",b}, "|" -> {""}.
std::vector<std::string_view> SplitFields(std::string_view text);

// Field n of a SplitFields result; throws CommandError when there is no such field.
std::string_view FieldAt(const std::vector<std::string_view>& fields, std::size_t n);

// Strict conversion: optional leading spaces, optional sign, then decimal digits, or hex digits
// after "$", "x", "X", "0x" or "0X". Decimal must fit int32; hex may use all 32 bits and is read
// as signed ($FFFFFFFF is -1). Anything else: nullopt.
std::optional<int32_t> TryStrToInt(std::string_view text);

// As TryStrToInt, but throws CommandError on refusal.
int32_t StrToInt(std::string_view text);

// Byte count of ch in text.
std::size_t CountChar(std::string_view text, char ch);

// ASCII upper-case copy (what the login uses for "SYSTEM").
std::string UpperAscii(std::string_view text);

// Text of at most N bytes; longer texts are cut silently when stored.
template <std::size_t N>
class FixedText {
 public:
  static constexpr std::size_t kCapacity = N;
  FixedText() = default;
  FixedText(std::string_view text) { Assign(text); }  // NOLINT: implicit by design
  FixedText& operator=(std::string_view text) {
    Assign(text);
    return *this;
  }
  void Assign(std::string_view text) { value_.assign(text.substr(0, N)); }
  const std::string& str() const { return value_; }
  std::string_view view() const { return value_; }
  bool empty() const { return value_.empty(); }
  std::size_t size() const { return value_.size(); }
  void clear() { value_.clear(); }
  friend bool operator==(const FixedText& a, std::string_view b) { return a.view() == b; }

 private:
  std::string value_;
};

}  // namespace korvane
