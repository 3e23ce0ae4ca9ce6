#include "messaging/relay_parse.h"

#include <algorithm>
#include <cstddef>

namespace korvane {

namespace {

// Everything after the first space; the text unchanged when there is none.
std::string_view AfterFirstSpace(std::string_view text) {
  const std::size_t space = text.find(' ');
  return space == std::string_view::npos ? text : text.substr(space + 1);
}

// `count` characters from 1-based position `start`, clipped to the text; a start past the end or
// a count below one gives the empty text.
std::string_view CopyAt(std::string_view text, std::size_t start, std::ptrdiff_t count) {
  if (start < 1) start = 1;
  if (count <= 0 || start > text.size()) return {};
  return text.substr(start - 1, static_cast<std::size_t>(count));
}

// 1-based position of the first ch, 0 when there is none.
std::size_t PositionOf(std::string_view text, char ch) {
  const std::size_t at = text.find(ch);
  return at == std::string_view::npos ? 0 : at + 1;
}

// The word before the first space of text (empty when there is no space), and text with that
// word and its space removed (unchanged when there is no space).
std::string_view TakeWord(std::string_view& text) {
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return {};
  const std::string_view word = text.substr(0, space);
  text.remove_prefix(space + 1);
  return word;
}

}  // namespace

SpaceForm SplitSpaceForm(std::string_view args) {
  const std::size_t space = args.find(' ');
  if (space == std::string_view::npos) return {{}, args};
  return {args.substr(0, space), args.substr(space + 1)};
}

BarRule SplitBarRule(std::string_view args) {
  const std::size_t bar = args.find('|');
  if (bar == std::string_view::npos) return {args, {}};
  std::string_view payload = args.substr(bar + 1);
  if (!payload.empty() && payload.back() == '|') payload.remove_suffix(1);
  return {args.substr(0, bar), payload};
}

WordAndPairCut CutWordAndPair(std::string_view args) {
  WordAndPairCut out;
  std::string_view rest = AfterFirstSpace(args);
  out.word = TakeWord(rest);
  const std::size_t q1 = PositionOf(rest, '>');
  out.first = CopyAt(rest, 2, static_cast<std::ptrdiff_t>(q1) - 2);
  rest.remove_prefix(std::min(q1 + 1, rest.size()));
  const std::size_t q2 = PositionOf(rest, '>');
  const std::size_t r = PositionOf(rest, '<');
  out.second = CopyAt(rest, r + 1, static_cast<std::ptrdiff_t>(q2) - 2);
  return out;
}

WordAndRestCut CutWordAndRest(std::string_view args) {
  std::string_view rest = AfterFirstSpace(args);
  const std::string_view word = TakeWord(rest);
  return {word, rest};
}

}  // namespace korvane
