/*
 * Checks the text helpers that cut bar-separated input into fields and turn fields into numbers.
 * SplitFields gives views into its input, FieldAt picks one by index, and the integer parsers read
 * a strict set of forms. A missing field and a refused number both surface as CommandError, while
 * TryStrToInt reports refusal as an empty optional. The last tests cover character counting, ASCII
 * upper-casing and text of fixed capacity.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace korvane {
namespace {

struct SplitCase {
  std::string_view in;
  std::vector<std::string_view> out;
};

// Each bar closes a field, and what follows the last bar counts only if it is not empty. So
// "a|b||" gives three fields, the third closed by the final bar, and an empty input gives none.
TEST(SplitFields, CutsAtEveryBarButOneTrailingBarAddsNoField) {
  const SplitCase cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a|b", {"a", "b"}},
      {"a|b|", {"a", "b"}},
      {"a||b", {"a", "", "b"}},
      {"|", {""}},
      {"||", {"", ""}},
      {"|a", {"", "a"}},
      {"a|b||", {"a", "b", ""}},
      {" a | b ", {" a ", " b "}},  // fields are not trimmed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitFields(c.in), c.out) << "input \"" << c.in << "\"";
  }
}

TEST(SplitFields, FieldsPointIntoTheInput) {
  const std::string text = "nick|id";
  auto fields = SplitFields(text);
  ASSERT_EQ(fields.size(), 2u);
  // Equal pointers prove that nothing was copied: "nick|" is five characters, so the second field
  // starts at offset 5. The input must therefore outlive its fields.
  EXPECT_EQ(fields[1].data(), text.data() + 5);
}

TEST(FieldAt, ThrowsCommandErrorPastTheLastField) {
  auto fields = SplitFields("a|b");
  EXPECT_EQ(FieldAt(fields, 1), "b");
  EXPECT_THROW(FieldAt(fields, 2), CommandError);
  EXPECT_THROW(FieldAt(SplitFields(""), 0), CommandError);
}

struct IntCase {
  std::string_view in;
  std::optional<int32_t> out;
};

// Decimal forms are checked against the signed range, while hex forms fill 32 bits and are then
// read as signed. So 2147483648 is refused but $80000000 gives INT32_MIN. Leading zeros do not
// count towards overflow, and only leading spaces are skipped, not tabs or trailing spaces.
TEST(TryStrToInt, AcceptsOnlyTheStrictForms) {
  const IntCase cases[] = {
      {"0", 0},
      {"12", 12},
      {"  12", 12},
      {"+12", 12},
      {"-12", -12},
      {"  -12", -12},
      {"007", 7},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"000000000002147483647", 2147483647},
      {"$10", 16},
      {"$ff", 255},
      {"$FF", 255},
      {"x1F", 31},
      {"X1f", 31},
      {"0x1F", 31},
      {"0X1f", 31},
      {"+0x1F", 31},
      {"-$10", -16},
      {"$7FFFFFFF", INT32_MAX},
      {"$80000000", INT32_MIN},
      {"$FFFFFFFF", -1},
      {"$0000000FFFFFFFF", -1},
      {"-$1", -1},
      {"-$FFFFFFFF", 1},  // the sign applies to the signed reading of the 32 bits
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"x", std::nullopt},
      {"12 ", std::nullopt},
      {"1 2", std::nullopt},
      {"- 12", std::nullopt},
      {"+-1", std::nullopt},
      {"\t12", std::nullopt},
      {"12a", std::nullopt},
      {"$G", std::nullopt},
      {"0x1F ", std::nullopt},
      {"$ 1", std::nullopt},
      {"1e3", std::nullopt},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"$100000000", std::nullopt},
      {"0x1FFFFFFFF", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TryStrToInt(c.in), c.out) << "input \"" << c.in << "\"";
  }
}

TEST(StrToInt, ThrowsCommandErrorOnRefusal) {
  EXPECT_EQ(StrToInt(" 42"), 42);
  EXPECT_THROW(StrToInt("42x"), CommandError);
  EXPECT_THROW(StrToInt(""), CommandError);
}

TEST(TextHelpers, CountCharAndUpperAscii) {
  EXPECT_EQ(CountChar("a|b||c", '|'), 3u);
  EXPECT_EQ(CountChar("", '|'), 0u);
  // A hex escape takes in all the hex digits after it, so the letter following \xe9 has to be one
  // outside A to F.
  EXPECT_EQ(UpperAscii("System-\xe9z"), "SYSTEM-\xe9Z");  // bytes above 0x7F untouched
}

// Text of exactly the capacity is kept whole, and assigning a shorter text also shortens the size,
// leaving nothing of the old content visible.
TEST(FixedText, CutsSilentlyAtCapacity) {
  FixedText<5> text("abcdefgh");
  EXPECT_EQ(text, "abcde");
  text = "xy";
  EXPECT_EQ(text.size(), 2u);
  text = std::string(5, 'z');
  EXPECT_EQ(text, "zzzzz");
}

}  // namespace
}  // namespace korvane
