// The argument cuttings of the directed relays (space form, the bar rule of 030-099, the 245 and
// 878 cuttings) against the steps written out again with 1-based Pos/Copy/Delete on a copy of
// the text. Every piece must also lie inside the argument text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "fuzz_check.h"
#include "messaging/relay_parse.h"

namespace {

// 1-based position of the first c, 0 when there is none.
std::size_t Pos(char c, const std::string& s) {
  const std::size_t at = s.find(c);
  return at == std::string::npos ? 0 : at + 1;
}

// count characters from 1-based index, clipped; nothing for a count below one or an index past
// the end.
std::string Copy(const std::string& s, long index, long count) {
  if (index < 1) index = 1;
  if (count <= 0 || static_cast<std::size_t>(index) > s.size()) return {};
  return s.substr(static_cast<std::size_t>(index - 1), static_cast<std::size_t>(count));
}

void Delete(std::string& s, long count) {
  if (count > 0) s.erase(0, std::min(s.size(), static_cast<std::size_t>(count)));
}

bool Inside(std::string_view piece, std::string_view whole) {
  return piece.empty() ||
         (piece.data() >= whole.data() && piece.data() + piece.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view args(reinterpret_cast<const char*>(data), size);
  const std::string text(args);

  const auto space = korvane::SplitSpaceForm(args);
  const long p = static_cast<long>(Pos(' ', text));
  FUZZ_CHECK(space.target == Copy(text, 1, p - 1));
  FUZZ_CHECK(space.payload == (p == 0 ? text : text.substr(static_cast<std::size_t>(p))));
  FUZZ_CHECK(Inside(space.target, args) && Inside(space.payload, args));

  const auto bar = korvane::SplitBarRule(args);
  if (text.find('|') == std::string::npos) {
    FUZZ_CHECK(bar.target == args && bar.payload.empty());
  } else {
    const auto fields = korvane::SplitFields(args);
    std::string joined;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      if (i > 1) joined += '|';
      joined.append(fields[i]);
    }
    FUZZ_CHECK(bar.target == fields[0] && bar.payload == joined);
  }
  FUZZ_CHECK(Inside(bar.target, args) && Inside(bar.payload, args));

  {
    std::string s = text;
    Delete(s, static_cast<long>(Pos(' ', s)));
    const std::string word = Copy(s, 1, static_cast<long>(Pos(' ', s)) - 1);
    Delete(s, static_cast<long>(Pos(' ', s)));
    long q = static_cast<long>(Pos('>', s));
    const std::string first = Copy(s, 2, q - 2);
    Delete(s, q + 1);
    q = static_cast<long>(Pos('>', s));
    const long r = static_cast<long>(Pos('<', s));
    const std::string second = Copy(s, r + 1, q - 2);
    const auto cut = korvane::CutWordAndPair(args);
    FUZZ_CHECK(cut.word == word && cut.first == first && cut.second == second);
    FUZZ_CHECK(Inside(cut.word, args) && Inside(cut.first, args) && Inside(cut.second, args));
  }
  {
    std::string s = text;
    Delete(s, static_cast<long>(Pos(' ', s)));
    const std::string word = Copy(s, 1, static_cast<long>(Pos(' ', s)) - 1);
    Delete(s, static_cast<long>(Pos(' ', s)));
    const auto cut = korvane::CutWordAndRest(args);
    FUZZ_CHECK(cut.word == word && cut.rest == s);
    FUZZ_CHECK(Inside(cut.word, args) && Inside(cut.rest, args));
  }
  return 0;
}
