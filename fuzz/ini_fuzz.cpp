// The INI reader on arbitrary bytes, and the writer round trip: a document that was parsed and then
// changed with Set is serialized; parsing that text gives back every value as it was set, the same
// document again, and nothing else. The report file's key and value rules are held to the same
// promise: an entry it would write can never read back as a different or an extra entry.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "config/ini_file.h"
#include "fuzz_check.h"
#include "users/report_file.h"

namespace {

using korvane::IniFile;
using korvane::ReportFile;

bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

bool HasLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool Trimmed(std::string_view text) {
  return text.empty() || (!IsBlank(text.front()) && !IsBlank(text.back()));
}

// Texts that a line of the written file can carry unchanged.
bool WritableSection(std::string_view name) { return !HasLineBreak(name) && Trimmed(name); }
bool WritableKey(std::string_view key) {
  return !HasLineBreak(key) && Trimmed(key) && key.find('=') == std::string_view::npos &&
         !key.starts_with(';') && !key.starts_with('[');
}
bool WritableValue(std::string_view value) { return !HasLineBreak(value) && Trimmed(value); }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Every line of every section, in order, keys and values: the whole content of a document.
bool SameContent(const IniFile& a, const IniFile& b) {
  const auto& x = a.sections();
  const auto& y = b.sections();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i].name != y[i].name || x[i].lines.size() != y[i].lines.size()) return false;
    for (std::size_t j = 0; j < x[i].lines.size(); ++j) {
      const auto& l = x[i].lines[j];
      const auto& m = y[i].lines[j];
      if (l.hasEquals != m.hasEquals || l.key != m.key || l.value != m.value) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string text = in.ConsumeRandomLengthString(4096);
  IniFile doc = IniFile::Parse(text);
  // Lookups on whatever was read must not fail.
  for (const auto& section : doc.sections()) {
    (void)doc.SectionEntries(section.name);
    for (const auto& line : section.lines) (void)doc.Get(section.name, line.key);
  }

  std::map<std::pair<std::string, std::string>, std::string> set;
  const int sets = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < sets; ++i) {
    std::string section = in.ConsumeRandomLengthString(16);
    std::string key = in.ConsumeRandomLengthString(16);
    std::string value = in.ConsumeRandomLengthString(32);
    if (!WritableSection(section) || !WritableKey(key) || !WritableValue(value)) continue;
    doc.Set(section, key, value);
    set[{section, key}] = value;
  }

  const std::string written = doc.Serialize();
  const IniFile back = IniFile::Parse(written);
  for (const auto& [where, value] : set) {
    const auto got = back.Get(where.first, where.second);
    FUZZ_CHECK(got.has_value() && *got == value);
  }
  FUZZ_CHECK(SameContent(doc, back));
  FUZZ_CHECK(back.Serialize() == written);

  // A report entry: the nick is written only when it is a faithful key, the message with its line
  // breaks made spaces. Reading the file back finds that one entry under that nick and no other.
  const std::string nick = in.ConsumeRandomLengthString(24);
  const std::string message = in.ConsumeRandomLengthString(64);
  if (ReportFile::IsFaithfulKey(nick)) {
    FUZZ_CHECK(WritableKey(nick) && !nick.empty());
    const std::string value = "1;" + ReportFile::SafeValue(message);
    FUZZ_CHECK(!HasLineBreak(value));
    IniFile report;
    report.Set("Users", nick, value);
    const IniFile read = IniFile::Parse(report.Serialize());
    FUZZ_CHECK(read.sections().size() == 1 && read.sections()[0].lines.size() == 1);
    FUZZ_CHECK(read.Get("Users", nick) == std::string(Trim(value)));
  }
  return 0;
}
