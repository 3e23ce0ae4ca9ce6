// INI documents, read and written by the server's fixed rules: lines split at LF, CR or CR LF, a NUL
// ends the text, lines trimmed of bytes <= 0x20, ';' comments only at line start, case-sensitive
// sections and keys, the last occurrence of a section and the last line of a key win.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvane {

class IniFile {
 public:
  struct Line {
    bool hasEquals = false;  // a line without '=' has no key
    std::string key;         // trimmed text before the first '='
    std::string value;       // trimmed text after it (or the whole line when there is no '=')
  };
  struct Section {
    std::string name;
    std::vector<Line> lines;
  };

  // The lines of a text as the reader sees them, one at a time: Parse and the configuration
  // check read through this one splitter, so they cannot disagree on a line.
  struct Token {
    enum class Kind { kSection, kEntry };
    Kind kind = Kind::kEntry;
    int number = 0;           // line number, from 1
    bool hasEquals = false;   // entries only
    std::string_view name;    // sections: the name, trimmed
    std::string_view key;     // entries: as Line::key
    std::string_view value;   // entries: as Line::value
    std::string_view text;    // the trimmed line
  };
  class Tokenizer {
   public:
    explicit Tokenizer(std::string_view text);
    // The next section header or entry; blank lines and comments are passed over.
    bool Next(Token& token);

   private:
    std::string_view text_;
    std::size_t pos_ = 0;
    int number_ = 0;
  };

  IniFile() = default;
  static IniFile Parse(std::string_view text);

  // The value of the last line with this key in the last occurrence of the section.
  std::optional<std::string> Get(std::string_view section, std::string_view key) const;

  // List-reader view: for each line of the section in order, the value that a lookup of that
  // line's key yields. A line without '=' looks up the empty key (the last line that starts with
  // '='), or gives "" when there is none.
  std::vector<std::string> SectionValues(std::string_view section) const;
  // Same walk, giving (key, looked-up value) pairs; keys of lines without '=' are "".
  std::vector<std::pair<std::string, std::string>> SectionEntries(std::string_view section) const;

  // Replaces the last line with this key in the last occurrence of the section, or appends
  // "key=value" to it, creating the section at the end when missing.
  void Set(std::string_view section, std::string_view key, std::string_view value);

  // Many Set calls in a row, each in constant time instead of a walk of its section: the result
  // is the same as calling Set for each change in order. Only this editor may change the
  // document while it lives.
  class Editor {
   public:
    explicit Editor(IniFile& doc) : doc_(doc) {}
    void Set(std::string_view section, std::string_view key, std::string_view value);

   private:
    struct Index {
      std::size_t section = 0;
      std::unordered_map<std::string_view, std::size_t> lineOf;  // keys view the lines' own
    };
    Index& IndexOf(std::string_view section);
    IniFile& doc_;
    std::unordered_map<std::string, Index> indexes_;
  };

  // "[name]\n", the section's lines, one empty line, for each section; LF line ends.
  std::string Serialize() const;

  // Writes Serialize() to path, replacing the file whole (temp file + rename). Throws on failure.
  void Save(const std::string& path) const;

  const std::vector<Section>& sections() const { return sections_; }

 private:
  const Section* FindSection(std::string_view name) const;  // last occurrence
  std::vector<Section> sections_;
};

}  // namespace korvane
