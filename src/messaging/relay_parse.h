// Argument parsing of the directed relays, kept pure so it can be tested and fuzzed on its own.
// Every result is a view into the argument text; nothing here reads outside it.
#pragma once

#include <string_view>

namespace korvane {

// "target payload": the target is the text before the first space (empty when there is no space
// or the text starts with one); the payload is everything after that space, or the whole text
// when there is none.
struct SpaceForm {
  std::string_view target;
  std::string_view payload;
};
SpaceForm SplitSpaceForm(std::string_view args);

// Codes 030 to 099: "target" or "target|payload". Without a '|' the whole text is the target and
// the payload is empty; otherwise the payload is the text after the first '|' less one trailing
// '|' (the same as the fields after the first, joined again with '|').
struct BarRule {
  std::string_view target;
  std::string_view payload;
};
BarRule SplitBarRule(std::string_view args);

// 245: "target word <first> <second>". Cut by fixed positions, so odd shapes give odd but
// bounded results (an impossible piece is empty).
struct WordAndPairCut {
  std::string_view word;
  std::string_view first;
  std::string_view second;
};
WordAndPairCut CutWordAndPair(std::string_view args);

// 878: "target word rest"; the word is empty when only one space-separated piece follows the
// target, and the rest is then that piece.
struct WordAndRestCut {
  std::string_view word;
  std::string_view rest;
};
WordAndRestCut CutWordAndRest(std::string_view args);

}  // namespace korvane
