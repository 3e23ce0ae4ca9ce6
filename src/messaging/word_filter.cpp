/*
 * Finds listed words in chat text by case-blind substring search, and builds the warning line's
 * text from a configured format and the sender's nick.
 */
#include "messaging/word_filter.h"

#include <cctype>

#include "common/text.h"

namespace korvane {

namespace {

std::string UpperLocale(std::string_view text) {
  std::string out(text);
  // toupper is undefined for negative values, which a plain char above 127 can be.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool HasListedWord(const std::vector<std::string>& words, std::string_view text) {
  const std::string upperText = UpperLocale(text);
  for (const std::string& word : words) {
    // An empty entry would match every text. Matches inside longer words count: "cat" hits
    // "Concatenate".
    if (!word.empty() && upperText.find(UpperLocale(word)) != std::string::npos) return true;
  }
  return false;
}

std::string FormatWarning(std::string_view format, std::string_view nick) {
  std::string out;
  out.reserve(format.size() + nick.size());
  bool nickUsed = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out.push_back(format[i]);
      continue;
    }
    // A trailing '%' gives '\0' here and so throws, as does a second "%s"; "%s: 5%%" with nick Bob
    // gives "Bob: 5%".
    const char next = i + 1 < format.size() ? format[i + 1] : '\0';
    if (next == '%') {
      out.push_back('%');
    } else if (next == 's' && !nickUsed) {
      out.append(nick);
      nickUsed = true;
    } else {
      throw CommandError("bad warning format");
    }
    ++i;
  }
  return out;
}

}  // namespace korvane
