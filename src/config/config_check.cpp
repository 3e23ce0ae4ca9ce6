/*
 * Checks a configuration text against the known sections and keys, and reports the settings in
 * force together with warnings and errors. ScanText turns the text into sections of numbered
 * lines, Checker::Run walks them and fills a ConfigCheck, and FormatCheck prints that as a report.
 * CheckConfigFile reads the file first and turns a missing or unreadable one into a problem of its
 * own. The scanned lines and the key index point into the text and the scan, so both must stay
 * alive and unchanged until Run returns.
 */
#include "config/config_check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <unordered_map>
#include <stdexcept>

#include "config/file_read.h"
#include "config/ini_file.h"
#include "config/setting_table.h"
#include "config/settings.h"

namespace korvane {

namespace {

using Type = SettingType;
using KeyInfo = SettingInfo;
constexpr const auto& kKeys = kSettingTable;

constexpr std::string_view kGeneral = "General";
// A list section left out here would be reported as unknown. CheckList also names the sections
// whose values are pairs, so a new one of that kind goes in both places.
constexpr std::string_view kListSections[] = {"Ban",     "Topic",       "NickAllow",
                                              "IPAllow", "VulgarWords", "Exempt"};

// The reader's view of the file (IniFile's own tokenizer), with line numbers. Views into the
// text, which outlives the check: a file of a million lines costs no copy of any of them.
struct ScanLine {
  int line;
  bool hasEquals;
  std::string_view key, value, raw;
};
struct ScanSection {
  int line;
  std::string name;
  std::vector<ScanLine> lines;
};
struct Scan {
  std::vector<ScanSection> sections;
  std::vector<int> beforeFirstSection;  // lines the reader skips for want of a section
};

// A section header that comes again opens a new ScanSection instead of adding to the first, so Run
// can tell the copies apart and keep only the last.
Scan ScanText(std::string_view text) {
  Scan scan;
  IniFile::Tokenizer lines(text);
  for (IniFile::Token token; lines.Next(token);) {
    if (token.kind == IniFile::Token::Kind::kSection) {
      scan.sections.push_back({token.number, std::string(token.name), {}});
    } else if (scan.sections.empty()) {
      scan.beforeFirstSection.push_back(token.number);
    } else {
      scan.sections.back().lines.push_back(
          {token.number, token.hasEquals, token.key, token.value, token.text});
    }
  }
  return scan;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // std::tolower is undefined for negative values other than EOF, which a plain char above 127 can
  // be: hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Levenshtein distance with one row kept instead of the whole table: before its update row[j] is
// the cell above, row[j - 1] is the cell to the left, and diagonal is the cell above left, saved
// before it was overwritten. Swapped letters cost two edits: "Prot" to "Port" gives 2.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// Names longer than this get no suggestion: the distance costs the product of the lengths, and
// no known name is anywhere near this long.
constexpr std::size_t kLongestSuggested = 64;

// The known name closest to `name` (letter case ignored), when it is close enough to be meant.
std::optional<std::string_view> Nearest(std::string_view name,
                                        const std::vector<std::string_view>& known) {
  if (name.size() > kLongestSuggested) return std::nullopt;
  const std::string lower = Lower(name);
  std::optional<std::string_view> best;
  std::size_t bestDistance = 3;  // at most two edits
  for (std::string_view candidate : known) {
    const std::size_t d = EditDistance(lower, Lower(candidate));
    // Short names tolerate less: for a candidate of three letters d must be below 3 / 2 + 1 = 2,
    // so one edit passes; from four letters on two edits do. The strict comparison keeps the
    // earlier candidate on a tie.
    if (d < bestDistance && d < std::max<std::size_t>(candidate.size(), 2) / 2 + 1) {
      best = candidate;
      bestDistance = d;
    }
  }
  return best;
}

std::string Unknown(std::string_view what, std::string_view name, std::string_view shown,
                    const std::vector<std::string_view>& known, std::string_view effect) {
  if (auto near = Nearest(name, known)) {
    // The callers pass only names that are not known exactly, so equality after lowering means
    // that just the letter case differs.
    if (Lower(*near) == Lower(name)) {
      return std::string(shown) + " is not " +
             (what == "section" ? "[" + std::string(*near) + "]" : std::string(*near)) + "; " +
             std::string(what == "section" ? "section names" : "keys") +
             " are case-sensitive: " + std::string(effect);
    }
    return "unknown " + std::string(what) + " " + std::string(shown) + " (did you mean " +
           (what == "section" ? "[" + std::string(*near) + "]" : std::string(*near)) +
           "?): " + std::string(effect);
  }
  return "unknown " + std::string(what) + " " + std::string(shown) + ": " + std::string(effect);
}

// Describes the fallback for a value that was refused or a key that was misspelt. The callers
// append it after a colon or a comma, so it starts in lower case.
std::string InForce(const KeyInfo& info) {
  if (info.type == Type::kBoolean) {
    return std::string(info.fallback == "1" ? "it stays on" : "it stays off") + " (the default)";
  }
  std::string shown(info.fallback);
  if (info.key == "ListeningInterface") shown += " (every interface)";
  return "the default " + shown + " stays in force";
}

std::vector<std::string_view> GeneralKeys() {
  std::vector<std::string_view> keys;
  for (const KeyInfo& info : kKeys) keys.push_back(info.key);
  return keys;
}

std::vector<std::string_view> SectionNames() {
  std::vector<std::string_view> names{kGeneral};
  for (std::string_view s : kListSections) names.push_back(s);
  return names;
}

// One instance serves one Run: lastOfKey_ is keyed by section address and is not cleared, so a
// second scan at the same addresses would be answered with stale lines.
class Checker {
 public:
  explicit Checker(ConfigCheck& out) : out_(out) {}

  void Run(const Scan& scan) {
    for (int line : scan.beforeFirstSection) {
      Warn(line, "this line comes before the first section: ignored");
    }
    const std::vector<std::string_view> names = SectionNames();
    std::map<std::string, const ScanSection*> last;
    for (const ScanSection& section : scan.sections) {
      if (std::find(names.begin(), names.end(), section.name) == names.end()) {
        Warn(section.line, Unknown("section", section.name, "[" + section.name + "]", names,
                                   "it is not read"));
      }
      if (auto seen = last.find(section.name); seen != last.end()) {
        Warn(seen->second->line, "[" + section.name + "] is given again at line " +
                                     std::to_string(section.line) +
                                     ": only the last one is read, this one is ignored");
      }
      last[section.name] = &section;
    }
    const ScanSection* general = Find(last, kGeneral);
    if (general) CheckGeneral(*general);
    // Without a [General] section general is null and Setting returns the fallbacks, so the report
    // lists every known setting either way.
    for (const KeyInfo& info : kKeys) out_.settings.push_back(Setting(general, info));
    for (std::string_view name : kListSections) {
      const ScanSection* section = Find(last, name);
      ListInForce list{std::string(name), 0, section ? section->line : 0};
      if (section) list.entries = CheckList(*section);
      out_.lists.push_back(list);
    }
    // Problems were gathered rule by rule, and the summaries from Repeated come in hash order.
    // Sorting puts them in file order; a stable sort keeps those of one line in the order they
    // were found.
    std::stable_sort(out_.problems.begin(), out_.problems.end(),
                     [](const ConfigProblem& a, const ConfigProblem& b) { return a.line < b.line; });
  }

 private:
  static const ScanSection* Find(const std::map<std::string, const ScanSection*>& last,
                                 std::string_view name) {
    auto it = last.find(std::string(name));
    return it == last.end() ? nullptr : it->second;
  }

  // The line a lookup of the key yields: the last one with it. Each section's keys are indexed
  // once, so a list of n entries is checked in time linear in n.
  const ScanLine* Effective(const ScanSection* section, std::string_view key) {
    if (section == nullptr) return nullptr;
    auto [index, fresh] = lastOfKey_.try_emplace(section);
    if (fresh) {
      index->second.reserve(section->lines.size());
      for (const ScanLine& line : section->lines) {
        // Later lines overwrite earlier ones, which makes the last one win. Lines without '=' stay
        // out, so they can never be the answer to a lookup.
        if (line.hasEquals) index->second[line.key] = &line;
      }
    }
    const auto found = index->second.find(key);
    return found == index->second.end() ? nullptr : found->second;
  }

  void Warn(int line, std::string text) { out_.problems.push_back({false, line, std::move(text)}); }
  // The flag is what HasError looks for: Error is for what keeps the server from starting, Warn
  // for what it can run with.
  void Error(int line, std::string text) { out_.problems.push_back({true, line, std::move(text)}); }

  // The first repeats of a key are named one by one; the rest of them in one line, so a key
  // given a million times costs a few warnings, not a million.
  static constexpr int kRepeatsNamed = 5;

  void Repeated(const ScanSection& section, std::string_view effect) {
    struct Seen {
      int lastLine = 0;
      int repeats = 0;
      int firstUnnamed = 0;
    };
    std::unordered_map<std::string_view, Seen> seen;
    for (const ScanLine& line : section.lines) {
      if (!line.hasEquals) continue;
      auto [it, fresh] = seen.try_emplace(line.key);
      Seen& key = it->second;
      // The short circuit raises the count only for a repeat, and the branch below relies on the
      // value already raised here: it equals 6 just once per key, which is when the start of the
      // unnamed rest is noted.
      if (!fresh && ++key.repeats <= kRepeatsNamed) {
        Warn(key.lastLine, "key " + std::string(line.key) + " in [" + section.name +
                               "] is given again at line " + std::to_string(line.line) + ": " +
                               std::string(effect));
      } else if (!fresh && key.repeats == kRepeatsNamed + 1) {
        key.firstUnnamed = key.lastLine;
      }
      key.lastLine = line.line;
    }
    for (const auto& [name, key] : seen) {
      if (key.repeats <= kRepeatsNamed) continue;
      Warn(key.firstUnnamed, "key " + std::string(name) + " in [" + section.name + "] is given " +
                                 std::to_string(key.repeats - kRepeatsNamed) +
                                 " more times, up to line " + std::to_string(key.lastLine) + ": " +
                                 std::string(effect));
    }
  }

  void CheckGeneral(const ScanSection& section) {
    const std::vector<std::string_view> keys = GeneralKeys();
    for (const ScanLine& line : section.lines) {
      if (!line.hasEquals) {
        Warn(line.line, "'" + std::string(line.raw) + "' has no '=': ignored");
        continue;
      }
      if (std::find(keys.begin(), keys.end(), line.key) != keys.end()) continue;
      std::string effect = "ignored";
      // Nearest gets the same arguments here as inside Unknown, so the default described belongs
      // to the key that the message suggests.
      if (auto near = Nearest(line.key, keys)) {
        for (const KeyInfo& info : kKeys) {
          if (info.key == *near) effect = "ignored, " + InForce(info);
        }
      }
      Warn(line.line, Unknown("key", line.key, line.key, keys, effect));
    }
    Repeated(section, "the last one wins");
    for (const KeyInfo& info : kKeys) {
      // Only the line that wins has its value checked; a bad value that a later line overrides
      // gets no warning about the value.
      if (const ScanLine* line = Effective(&section, info.key)) CheckValue(info, *line);
    }
  }

  void CheckValue(const KeyInfo& info, const ScanLine& line) {
    const std::string shown = std::string(line.key) + "=" + std::string(line.value);
    switch (info.type) {
      case Type::kNumber:
      case Type::kBoolean: {
        if (line.value.empty()) {
          Warn(line.line, shown + " is empty: " + InForce(info));
          return;
        }
        const auto number = Settings::ParseNumber(line.value);
        if (!number) {
          std::string text = shown + " is not a number";
          if (info.type == Type::kBoolean) text += " (write 0 or 1)";
          text += ": " + InForce(info);
          // The tokenizer left the ';' in the value, so a comment written behind a number is part
          // of what was refused.
          if (line.value.find(';') != std::string::npos) {
            text += " (';' starts a comment only at the start of a line)";
          }
          Warn(line.line, text);
          return;
        }
        if (info.key == "Port") {
          if (*number < 0 || *number > 65535) {
            Error(line.line, shown + " is outside 0-65535: the server cannot start");
          } else if (*number == 0) {
            Warn(line.line, shown + ": the server listens on a port the system picks at random");
          }
        }
        return;
      }
      case Type::kAddress: {
        in_addr address{};
        // inet_pton needs a terminated string, which a view into the text is not. It returns 1
        // only for a dotted IPv4 address, so an empty value or a host name is an error too.
        if (::inet_pton(AF_INET, std::string(line.value).c_str(), &address) != 1) {
          Error(line.line, shown + " is not an IPv4 address: the server cannot start");
        }
        return;
      }
      case Type::kFormat:
        if (WarningFormatCloses(line.value)) {
          Warn(line.line, std::string(line.key) +
                              " holds a '%' form other than one %s and %%: every flagged chat "
                              "line will close its sender's connection instead of warning");
        }
        return;
      case Type::kLevel:
        if (!ParseLogLevel(line.value)) {
          Warn(line.line, shown + " is not error, warning, info or debug: " + InForce(info));
        }
        return;
      case Type::kText:
        return;
    }
  }

  SettingInForce Setting(const ScanSection* general, const KeyInfo& info) {
    SettingInForce setting{std::string(info.key), std::string(info.fallback), 0};
    const ScanLine* line = Effective(general, info.key);
    if (line == nullptr) return setting;
    bool taken = true;
    switch (info.type) {
      case Type::kNumber:
      case Type::kBoolean: {
        const auto number = Settings::ParseNumber(line->value);
        taken = number.has_value();
        if (taken) {
          // Shown in normal form: a switch given as 7 reads 1 in the report.
          setting.value = info.type == Type::kBoolean ? (*number != 0 ? "1" : "0")
                                                      : std::to_string(*number);
        }
        break;
      }
      case Type::kLevel:
        taken = ParseLogLevel(line->value).has_value();
        if (taken) setting.value = std::string(line->value);
        break;
      default:
        // Address, format and text values are shown as written, even one that CheckValue has
        // reported.
        setting.value = std::string(line->value);
        break;
    }
    if (taken) setting.line = line->line;
    return setting;
  }

  // Counts the entries a list section yields. A line counts by the value that a lookup of its key
  // gives, not by its own: in [IPAllow], a=x followed by a=y makes two entries, both reading y.
  int CheckList(const ScanSection& section) {
    const bool pairs = section.name == "Ban" || section.name == "Topic" ||
                       section.name == "NickAllow";
    Repeated(section, section.name == "NickAllow"
                          ? "both lines read as the last one"
                          : "both lines read as the last one (give every entry its own key)");
    int entries = 0;
    for (const ScanLine& line : section.lines) {
      if (!line.hasEquals) {
        Warn(line.line, "'" + std::string(line.raw) + "' in [" + section.name +
                            "] has no '=': it reads as the last line that starts with '='");
      }
      // A line without '=' is looked up under the empty key. When nothing is found there the value
      // is empty: in a pair section that makes no entry, in the others it still counts.
      const ScanLine* effective =
          Effective(&section, line.hasEquals ? std::string_view(line.key) : std::string_view());
      const std::string_view value = effective ? effective->value : std::string_view();
      if (pairs && value.find('|') == std::string::npos) {
        // A line without '=' has had its warning above, so it gets no second one here.
        if (line.hasEquals) {
          Warn(line.line, "'" + std::string(line.raw) + "' in [" + section.name +
                              "] has no '|': it makes no entry");
        }
        continue;
      }
      ++entries;
    }
    return entries;
  }

  ConfigCheck& out_;
  // Per section: each key's last line.
  std::unordered_map<const ScanSection*, std::unordered_map<std::string_view, const ScanLine*>>
      lastOfKey_;
};

}  // namespace

bool ConfigCheck::HasError() const {
  return std::any_of(problems.begin(), problems.end(), [](const ConfigProblem& p) { return p.error; });
}

ConfigCheck CheckConfigText(std::string_view text) {
  ConfigCheck check;
  check.fileExists = true;
  Checker(check).Run(ScanText(text));
  return check;
}

ConfigCheck CheckConfigFile(const std::string& path, bool named) {
  std::optional<std::string> content;
  try {
    content = detail::ReadWholeFile(path);
  } catch (const std::exception& e) {
    ConfigCheck check;
    // Set so that FormatCheck does not say there is no such file. Settings and lists stay empty,
    // since the contents are not known.
    check.fileExists = true;
    check.problems.push_back({true, 0, std::string(e.what()) + ": the server cannot start"});
    return check;
  }
  if (!content) {
    ConfigCheck check;
    // An empty scan makes the report list every setting at its default and every list as absent.
    Checker(check).Run(Scan{});
    // A missing file is an error only when named is set; otherwise the defaults serve and a
    // warning is enough.
    if (named) {
      check.problems.push_back(
          {true, 0, "cannot read " + path + ": No such file or directory: the server cannot start"});
    } else {
      check.problems.push_back({false, 0, std::string(kNoFileWarning)});
    }
    return check;
  }
  return CheckConfigText(*content);
}

std::string FormatProblem(std::string_view path, const ConfigProblem& problem) {
  std::string out(path);
  if (problem.line > 0) out += ":" + std::to_string(problem.line);
  out += problem.error ? ": error: " : ": warning: ";
  out += problem.text;
  return out;
}

namespace {
// "text" and its source in a column of their own: "  Port=5400          ; default".
std::string Padded(std::string text) {
  constexpr std::size_t kColumn = 40;
  // Without the test, a text longer than 40 would make the unsigned difference wrap to a huge
  // count. Such a text is not cut; it pushes its source further right.
  if (text.size() < kColumn) text.append(kColumn - text.size(), ' ');
  return text + " ; ";
}
}  // namespace

// Settings and lists come out in the order Run stored them, then the problems, then the totals. A
// setting whose given value was refused shows as "default" here, and the reason stands among the
// problems.
std::string FormatCheck(std::string_view path, const ConfigCheck& check) {
  std::string out = "configuration: " + std::string(path) +
                    (check.fileExists ? "\n" : " (no such file)\n");
  for (const SettingInForce& s : check.settings) {
    out += Padded("  " + s.key + "=" + s.value) +
           (s.line > 0 ? "line " + std::to_string(s.line) : std::string("default")) + "\n";
  }
  for (const ListInForce& l : check.lists) {
    out += Padded("  [" + l.section + "] " + std::to_string(l.entries) +
                  (l.entries == 1 ? " entry" : " entries")) +
           (l.line > 0 ? "line " + std::to_string(l.line) : std::string("absent")) + "\n";
  }
  int warnings = 0, errors = 0;
  for (const ConfigProblem& p : check.problems) {
    out += FormatProblem(path, p) + "\n";
    (p.error ? errors : warnings) += 1;
  }
  out += std::to_string(errors) + (errors == 1 ? " error, " : " errors, ") +
         std::to_string(warnings) + (warnings == 1 ? " warning\n" : " warnings\n");
  return out;
}

std::optional<LogLevel> ParseLogLevel(std::string_view text) {
  for (LogLevel level : {LogLevel::kError, LogLevel::kWarning, LogLevel::kInfo, LogLevel::kDebug}) {
    // The comparison is exact, so letter case and spaces count. Taking the names from LogLevelName
    // spares a second list of spellings.
    if (text == LogLevelName(level)) return level;
  }
  return std::nullopt;
}

// True as soon as a '%' form other than %% or a first %s turns up. "%s: 100%%" gives false; "%s
// %s", "%d" and a lone '%' at the end give true.
bool WarningFormatCloses(std::string_view format) {
  bool nickUsed = false;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    const char next = i + 1 < format.size() ? format[i + 1] : '\0';
    if (next == 's' && !nickUsed) {
      nickUsed = true;
    } else if (next != '%') {
      return true;
    }
    // Skips the second character of the pair, so "%%s" is read as a percent sign and a plain 's',
    // not as %s.
    ++i;
  }
  return false;
}

}  // namespace korvane
