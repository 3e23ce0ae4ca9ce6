/*
 * Checks the two functions behind the chat filter: one matches a text against the listed words,
 * the other builds the warning from its configured format.
 */
#include "messaging/word_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"

namespace korvane {
namespace {

// Case is ignored on both sides, and a word may sit inside a longer one or contain a space. An
// empty string is a substring of any text, so empty entries need their own rule.
TEST(WordFilter, UpperCaseSubstringAndEmptyWordsNeverMatch) {
  struct Case {
    std::vector<std::string> words;
    std::string_view text;
    bool match;
  } cases[] = {
      {{"bad"}, "Badminton today", true},
      {{"BAD"}, "so bad", true},
      {{"bad"}, "hello there", false},
      {{"bad", "worse"}, "it got WORSE", true},
      {{""}, "anything", false},
      {{"", ""}, "", false},
      {{}, "bad", false},
      {{"a b"}, "xa bx", true},
      {{"\xe4x"}, "y\xe4x", true},  // bytes outside ASCII still match themselves
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasListedWord(c.words, c.text), c.match) << c.text;
  }
}

// Reading goes left to right: in "%%s" the pair becomes one percent sign and the s is plain text.
TEST(WarningFormat, OnlyOneNickAndDoublePercent) {
  struct Case {
    std::string_view format, expected;
  } cases[] = {
      {"%s, do not use vulgar words on public please.",
       "alice, do not use vulgar words on public please."},
      {"Mind your words", "Mind your words"},
      {"100%% clean, %s", "100% clean, alice"},
      {"%s%%", "alice%"},
      {"%%s", "%s"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatWarning(c.format, "alice"), c.expected) << c.format;
  // The nick is data, never a format.
  EXPECT_EQ(FormatWarning("[%s]", "%d%n"), "[%d%n]");
  // A second %s, a width, another conversion letter or a lone percent at the end is rejected.
  for (std::string_view bad : {"%d", "%s %s", "50%", "%5s", "%S", "%n", "%s %x"}) {
    EXPECT_THROW(FormatWarning(bad, "alice"), CommandError) << bad;
  }
}

}  // namespace
}  // namespace korvane
