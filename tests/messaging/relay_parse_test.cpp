/*
 * Pins down, with tables of inputs and expected pieces, how four parsers cut a command's argument
 * text. Each test passes every row to one splitter and compares the views it returns. Malformed
 * text is expected to yield empty or leftover pieces, so the odd rows are as binding as the tidy
 * ones.
 */
#include "messaging/relay_parse.h"

#include <gtest/gtest.h>

#include <string_view>

namespace korvane {
namespace {

// Without a space the whole text is payload and the target is empty, the reverse of the bar rule
// below.
TEST(SpaceForm, TargetBeforeFirstSpacePayloadAfterIt) {
  struct Case {
    std::string_view args, target, payload;
  } cases[] = {
      {"bob hello world", "bob", "hello world"},
      {"bob  hi", "bob", " hi"},
      {"bob ", "bob", ""},
      {"bob", "", "bob"},
      {" hi", "", "hi"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const SpaceForm got = SplitSpaceForm(c.args);
    // The streamed arguments identify the failing row; EXPECT lets the remaining rows run.
    EXPECT_EQ(got.target, c.target) << c.args;
    EXPECT_EQ(got.payload, c.payload) << c.args;
  }
}

// Only one final bar goes: "bob|x||" leaves "x||" after the first bar, hence "x|".
TEST(BarRule, PayloadIsTheRestLessOneTrailingBar) {
  struct Case {
    std::string_view args, target, payload;
  } cases[] = {
      {"bob|hello", "bob", "hello"},
      {"bob|a|b|", "bob", "a|b"},
      {"bob", "bob", ""},
      {"bob|", "bob", ""},
      {"bob||", "bob", ""},
      {"bob|x||", "bob", "x|"},
      {"bob|||", "bob", "|"},
      {"|x", "", "x"},
      {"", "", ""},
      {"bob x|y", "bob x", "y"},
  };
  for (const Case& c : cases) {
    const BarRule got = SplitBarRule(c.args);
    EXPECT_EQ(got.target, c.target) << c.args;
    EXPECT_EQ(got.payload, c.payload) << c.args;
  }
}

TEST(CutWordAndPair, FixedPositionsStayInsideTheText) {
  struct Case {
    // Rows fill these by position and all share one type, so swapped columns would still compile.
    std::string_view args, word, first, second;
  } cases[] = {
      {"bob name <a b> <c>", "name", "a b", "c"},
      {"bob  <a> <b>", "", "a", "b"},         // empty word
      {"bob w <> <>", "w", "", ""},           // q = 2: nothing between the brackets
      {"bob w <x>", "w", "x", ""},            // nothing after the first text
      {"bob w >", "w", "", ""},               // q = 1
      {"bob w <a> <b", "w", "a", ""},         // no second '>'
      {"bob w <x> y>", "w", "x", ""},         // no second '<': q - 2 = 0
      {"bob w <x> ab<cd>", "w", "x", "cd>"},  // length q - 2 from after the '<', clipped
      {"bob w <x> <yz>>", "w", "x", "yz"},
      {"bob name", "", "", ""},  // no '>' at all: one character dropped
      {"bob", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    // q counts from 1 to the '>': in "ab<cd>" it is 6, so 4 characters are wanted after '<' but
    // only "cd>" remains.
    const WordAndPairCut got = CutWordAndPair(c.args);
    EXPECT_EQ(got.word, c.word) << c.args;
    EXPECT_EQ(got.first, c.first) << c.args;
    EXPECT_EQ(got.second, c.second) << c.args;
  }
}

// The word needs a second space to end it; "bob hello" has none, so "hello" becomes the rest.
TEST(CutWordAndRest, WordThenEverythingLeft) {
  struct Case {
    std::string_view args, word, rest;
  } cases[] = {
      {"bob x y z", "x", "y z"}, {"bob hello", "", "hello"}, {"bob  x", "", "x"},
      {"bob x ", "x", ""},       {"bob", "", "bob"},         {"", "", ""},
  };
  for (const Case& c : cases) {
    const WordAndRestCut got = CutWordAndRest(c.args);
    EXPECT_EQ(got.word, c.word) << c.args;
    EXPECT_EQ(got.rest, c.rest) << c.args;
  }
}

}  // namespace
}  // namespace korvane
