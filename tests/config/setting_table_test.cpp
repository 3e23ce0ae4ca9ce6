// The settings table is the one place a setting is described: the docs' table of settings and
// the commented sample file must say what it says, key for key.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/config_check.h"
#include "config/setting_table.h"

namespace korvane {
namespace {

// The checkout this test was built from: two folders up from this file.
std::filesystem::path SourceDir() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::string Trim(std::string text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The cells of a markdown table row "| a | b |".
std::vector<std::string> Cells(const std::string& row) {
  std::vector<std::string> cells;
  std::string cell;
  for (std::size_t i = 1; i < row.size(); ++i) {
    if (row[i] == '|' && row[i - 1] != '\\') {
      cells.push_back(Trim(cell));
      cell.clear();
    } else {
      cell += row[i];
    }
  }
  return cells;
}

// The first `code` span of a cell, or the whole cell without backticks.
std::string Code(const std::string& cell) {
  const auto open = cell.find('`');
  if (open == std::string::npos) return cell;
  const auto close = cell.find('`', open + 1);
  return cell.substr(open + 1, close - open - 1);
}

struct DocRow {
  std::string type, fallback, read;
};

// The [General] settings table of the docs: in docs/configuration.md when it holds one, else in
// the README.
std::map<std::string, DocRow> DocTable(std::string& from) {
  std::map<std::string, DocRow> rows;
  for (const char* name : {"docs/configuration.md", "README.md"}) {
    const std::vector<std::string> lines = Lines(ReadText(SourceDir() / name));
    std::size_t i = 0;
    while (i < lines.size() && lines[i].rfind("| Key | Type | Default | Read |", 0) != 0) ++i;
    if (i == lines.size()) continue;
    from = name;
    for (i += 2; i < lines.size() && lines[i].rfind("|", 0) == 0; ++i) {
      const std::vector<std::string> cells = Cells(lines[i]);
      if (cells.size() < 4) {
        ADD_FAILURE() << name << ": a row with too few cells: " << lines[i];
        continue;
      }
      DocRow row;
      // "number: seconds", "text with one `%s`": the type's first word.
      row.type = cells[1].substr(0, cells[1].find_first_of(": "));
      row.fallback = cells[2] == "empty" ? "" : Code(cells[2]);
      row.read = cells[3];
      if (!rows.emplace(Code(cells[0]), row).second) ADD_FAILURE() << "twice: " << cells[0];
    }
    return rows;
  }
  return rows;
}

TEST(SettingTable, TheDocsTableSaysWhatTheTableSays) {
  std::string from;
  const std::map<std::string, DocRow> doc = DocTable(from);
  ASSERT_FALSE(doc.empty()) << "no settings table in docs/configuration.md or README.md";
  for (const SettingInfo& info : kSettingTable) {
    const auto row = doc.find(std::string(info.key));
    if (row == doc.end()) {
      ADD_FAILURE() << from << " has no row for " << info.key;
      continue;
    }
    EXPECT_EQ(row->second.type, TypeWord(info.type)) << from << ": " << info.key;
    EXPECT_EQ(row->second.fallback, info.fallback) << from << ": " << info.key;
    EXPECT_EQ(row->second.read, ReadPhrase(info.read)) << from << ": " << info.key;
  }
  EXPECT_EQ(doc.size(), kSettingTable.size()) << from << " has rows the table does not";
}

struct SampleEntry {
  std::string value;
  std::string comment;  // the comment lines just above it, joined by spaces
  int count = 0;
};

// Every ";Key=value" line of the sample's [General] section with the comment above it.
std::map<std::string, SampleEntry> SampleGeneral() {
  std::map<std::string, SampleEntry> entries;
  const std::vector<std::string> lines =
      Lines(ReadText(SourceDir() / "packaging" / "korvaneServer.conf.sample"));
  bool general = false;
  std::string comment;
  for (const std::string& line : lines) {
    if (!line.empty() && line[0] == '[') {
      general = line == "[General]";
      comment.clear();
      continue;
    }
    if (!general) continue;
    if (line.rfind("; ", 0) == 0 || line == ";") {
      comment += (comment.empty() ? "" : " ") + Trim(line.substr(1));
      continue;
    }
    const auto eq = line.find('=');
    if (line.rfind(";", 0) == 0 && eq != std::string::npos) {
      SampleEntry& entry = entries[line.substr(1, eq - 1)];
      entry.value = line.substr(eq + 1);
      entry.comment = comment;
      ++entry.count;
    }
    comment.clear();
  }
  return entries;
}

TEST(SettingTable, TheSampleHasEverySettingAtItsDefaultWithItsHelp) {
  const std::map<std::string, SampleEntry> sample = SampleGeneral();
  for (const SettingInfo& info : kSettingTable) {
    const auto entry = sample.find(std::string(info.key));
    if (entry == sample.end()) {
      ADD_FAILURE() << "the sample has no ;" << info.key << "= line";
      continue;
    }
    EXPECT_EQ(entry->second.count, 1) << info.key;
    EXPECT_EQ(entry->second.value, info.fallback) << info.key;
    EXPECT_NE(entry->second.comment.find(info.help), std::string::npos)
        << info.key << ": the sample's comment \"" << entry->second.comment
        << "\" does not hold the help \"" << info.help << "\"";
    EXPECT_EQ(entry->second.comment.find("(start-up only)") != std::string::npos,
              info.read == SettingRead::kStartUp)
        << info.key;
  }
  EXPECT_EQ(sample.size(), kSettingTable.size()) << "the sample has keys the table does not";
}

// Read as the server reads it, the sample changes nothing and draws no warning.
TEST(SettingTable, TheSampleAsItStandsIsTheDefaults) {
  const std::string text = ReadText(SourceDir() / "packaging" / "korvaneServer.conf.sample");
  ASSERT_FALSE(text.empty());
  const ConfigCheck check = CheckConfigText(text);
  for (const ConfigProblem& problem : check.problems) ADD_FAILURE() << problem.text;
  ASSERT_EQ(check.settings.size(), kSettingTable.size());
  for (std::size_t i = 0; i < check.settings.size(); ++i) {
    EXPECT_EQ(check.settings[i].key, kSettingTable[i].key);
    EXPECT_EQ(check.settings[i].value, kSettingTable[i].fallback);
    EXPECT_EQ(check.settings[i].line, 0) << check.settings[i].key;
  }
}

}  // namespace
}  // namespace korvane
