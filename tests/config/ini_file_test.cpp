/*
 * Checks how configuration text becomes sections and lines, how lookups and lists read them, and
 * how changes are written back. Parse keeps repeated sections apart and in order, while Get, the
 * list readers and Set turn to the last occurrence of a name. Serialize writes only what was kept,
 * in one fixed layout, so comments and spacing do not survive a load and save. The Editor is held
 * to the same result as repeated calls of Set. The file tests separate a missing file, which is an
 * empty document, from one that cannot be read, which throws.
 */
#include "config/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/ini_load.h"
#include "support/temp_dir.h"

namespace korvane {
namespace {

using namespace std::string_literals;

// An empty optional means the lookup must find nothing, which is different from an empty string:
// "a=" is found and has the value "".
struct Lookup {
  std::string_view section;
  std::string_view key;
  std::optional<std::string> value;
};

// The text is a std::string, not a C string, so that the cases with a NUL byte keep what follows
// it.
struct ParseCase {
  std::string name;
  std::string text;
  std::vector<Lookup> lookups;
};

// Blank lines are dropped, so LF CR, though two line ends, gives the same result as one. Brackets
// name a section only when both are there: "[T" and "T]=1" are ordinary lines, the second with the
// key "T]", while "[]" opens a section whose name is empty.
TEST(IniFileParse, LookupsFollowTheReadingRules) {
  // An octal escape takes at most three digits, so "12\0003" is "12", a NUL and the character '3'.
  // A hex escape runs on over every hex digit, so new cases must not put a digit or a letter from
  // a to f right behind one.
  const ParseCase cases[] = {
      {"LF line ends", "[S]\na=1\nb=2\n", {{"S", "a", "1"}, {"S", "b", "2"}}},
      {"CR line ends", "[S]\ra=1\rb=2", {{"S", "a", "1"}, {"S", "b", "2"}}},
      {"CR LF line ends", "[S]\r\na=1\r\nb=2\r\n", {{"S", "a", "1"}, {"S", "b", "2"}}},
      {"LF CR is two line ends", "[S]\n\ra=1\n\rb=2", {{"S", "a", "1"}, {"S", "b", "2"}}},
      {"NUL ends the text", "[S]\na=1\0\nb=2\n"s, {{"S", "a", "1"}, {"S", "b", std::nullopt}}},
      {"NUL inside a value cuts it", "[S]\na=12\0003\n"s, {{"S", "a", "12"}}},
      {"trims bytes up to 0x20",
       "  \t[S]\x01\n\t a \x1f=\x7f x  y \x02\x20\n",
       {{"S", "a", "\x7f x  y"}}},
      {"section name trimmed", "[  S \t]\na=1\n", {{"S", "a", "1"}}},
      {"bytes above 0x7F are not blanks", "[S]\na=\xa0x\xa0\n", {{"S", "a", "\xa0x\xa0"}}},
      {"semicolon at line start is a comment",
       "[S]\n;a=1\n  ;b=2\nc=3\n",
       {{"S", "a", std::nullopt},
        {"S", ";a", std::nullopt},
        {"S", "b", std::nullopt},
        {"S", "c", "3"}}},
      {"semicolon later belongs to the value",
       "[S]\na=1 ;not a comment\n",
       {{"S", "a", "1 ;not a comment"}}},
      {"hash is an ordinary character", "[S]\n#a=1\nb=#2\n", {{"S", "#a", "1"}, {"S", "b", "#2"}}},
      {"value keeps further equals and quotes", "[S]\na = x=y \"q\" \n", {{"S", "a", "x=y \"q\""}}},
      {"empty value", "[S]\na=\nb =  \n", {{"S", "a", ""}, {"S", "b", ""}}},
      {"names are case-sensitive",
       "[General]\nPort=1\n[general]\nPort=2\n",
       {{"General", "Port", "1"},
        {"general", "Port", "2"},
        {"General", "port", std::nullopt},
        {"GENERAL", "Port", std::nullopt}}},
      {"lines before the first section are skipped",
       "a=0\n[S]\nb=1\n",
       {{"S", "a", std::nullopt}, {"", "a", std::nullopt}, {"S", "b", "1"}}},
      {"last line of a key wins", "[S]\na=1\na=2\nb=0\na=3\n", {{"S", "a", "3"}}},
      {"last occurrence of a section wins",
       "[S]\na=1\nb=1\n[T]\nc=1\n[S]\na=2\n",
       {{"S", "a", "2"}, {"S", "b", std::nullopt}, {"T", "c", "1"}}},
      {"line without equals is not found by a lookup",
       "[S]\nword\n",
       {{"S", "word", std::nullopt}, {"S", "", std::nullopt}}},
      {"empty key", "[S]\n=x\n  = y\n", {{"S", "", "y"}}},
      {"bracket lines need both brackets",
       "[S]\n[T\nT]=1\n[]\na=1\n",
       {{"S", "T]", "1"}, {"", "a", "1"}, {"T", "a", std::nullopt}}},
      {"a lone bracket is an ordinary line", "[S]\n[\n]\na=1\n", {{"S", "a", "1"}}},
      {"missing section", "[S]\na=1\n", {{"X", "a", std::nullopt}}},
      {"empty text", "", {{"S", "a", std::nullopt}}},
  };
  for (const auto& c : cases) {
    const IniFile ini = IniFile::Parse(c.text);
    for (const auto& l : c.lookups) {
      EXPECT_EQ(ini.Get(l.section, l.key), l.value)
          << c.name << ": [" << l.section << "] " << l.key;
    }
  }
}

// A line without '=' is stored with an empty key and its whole trimmed text as the value. The key
// alone cannot tell it from "=x"; hasEquals does, and lookups have to respect it.
TEST(IniFileParse, KeepsLinesWithoutEqualsInTheirSection) {
  const IniFile ini = IniFile::Parse("[S]\n a = 1 \n  just words  \n");
  ASSERT_EQ(ini.sections().size(), 1u);
  const auto& lines = ini.sections()[0].lines;
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].hasEquals);
  EXPECT_EQ(lines[0].key, "a");
  EXPECT_FALSE(lines[1].hasEquals);
  EXPECT_EQ(lines[1].key, "");
  EXPECT_EQ(lines[1].value, "just words");
}

struct ListCase {
  std::string name;
  std::string text;
  std::vector<std::pair<std::string, std::string>> entries;  // of section [L]
};

// A list has one entry for each kept line, but the value comes from looking that line's key up
// again, so the last value stands in for earlier ones. A line without '=' looks up the empty key:
// in the third case "word", "=first" and "=last" all give "last".
TEST(IniFileLists, EachLineYieldsTheLookupOfItsKey) {
  const ListCase cases[] = {
      {"plain", "[L]\n1=foo\n2=bar\n", {{"1", "foo"}, {"2", "bar"}}},
      {"repeated key gives its last value twice",
       "[L]\n1=foo\n1=bar\n",
       {{"1", "bar"}, {"1", "bar"}}},
      {"line without equals takes the last empty-key line",
       "[L]\nword\n=first\n1=x\n=last\n",
       {{"", "last"}, {"", "last"}, {"1", "x"}, {"", "last"}}},
      {"line without equals and no empty key gives empty",
       "[L]\n1=x\nword\n",
       {{"1", "x"}, {"", ""}}},
      {"only the last occurrence of the section", "[L]\n1=old\n[L]\n2=new\n", {{"2", "new"}}},
      {"comments and blanks are not lines", "[L]\n;1=c\n\n2=v\n", {{"2", "v"}}},
      {"missing section", "[M]\n1=x\n", {}},
  };
  for (const auto& c : cases) {
    const IniFile ini = IniFile::Parse(c.text);
    EXPECT_EQ(ini.SectionEntries("L"), c.entries) << c.name;
    // SectionValues must be the second halves of SectionEntries, in the same order and with the
    // same repeats.
    std::vector<std::string> values;
    for (const auto& e : c.entries) values.push_back(e.second);
    EXPECT_EQ(ini.SectionValues("L"), values) << c.name;
  }
}

// Only the last line of the key in the last [S] changes: a=3 becomes a=new, while a=2 above it and
// the first [S] stay. An unknown key goes to the end of that section, an unknown section to the
// end of the document, and each section is written with a blank line after it.
TEST(IniFileWrite, SetReplacesTheLastLineOfTheKeyInTheLastOccurrence) {
  IniFile ini = IniFile::Parse("[S]\na=1\n[T]\nx=1\n[S]\na=2\nb=1\na=3\n");
  ini.Set("S", "a", "new");
  ini.Set("S", "c", "appended");
  ini.Set("U", "k", "created");
  EXPECT_EQ(ini.Serialize(),
            "[S]\na=1\n\n"
            "[T]\nx=1\n\n"
            "[S]\na=2\nb=1\na=new\nc=appended\n\n"
            "[U]\nk=created\n\n");
}

// The editor gives what Set gives, change by change, however the sections and keys repeat and
// however many lines it appends (enough to make the section's lines move in memory).
TEST(IniFileWrite, TheEditorGivesWhatSetGivesInOrder) {
  struct Change {
    std::string section, key, value;
  };
  std::vector<Change> many;
  // The first 200 rounds append new keys and the last 100 overwrite n0 to n99, so n0 ends as 200.
  // Both ways through Set are taken, the overwriting one after the lines have had to move.
  for (int i = 0; i < 300; ++i) many.push_back({"Users", "n" + std::to_string(i % 200), std::to_string(i)});
  const struct {
    std::string name;
    std::string text;
    std::vector<Change> changes;
  } cases[] = {
      {"repeated sections and keys", "[S]\na=1\n[T]\nx=1\n[S]\na=2\nb=1\na=3\nno equals\n=e\n",
       {{"S", "a", "new"}, {"S", "c", "appended"}, {"U", "k", "created"}, {"U", "k", "again"},
        {"S", "c", "twice"}, {"T", "x", "2"}, {"S", "", "empty key"}, {"V", "", "v"}}},
      {"an empty document", "", {{"Basic", "Topic", "t"}, {"Users", "a", "1"}, {"Basic", "Topic", "u"}}},
      {"long keys and many appends", "[Users]\n" + std::string(40, 'k') + "=0\n", many},
  };
  for (const auto& c : cases) {
    IniFile bySet = IniFile::Parse(c.text);
    IniFile byEditor = IniFile::Parse(c.text);
    {
      // The inner block ends the editor's life before byEditor is serialized, so the comparison
      // sees the document as the finished editor leaves it.
      IniFile::Editor editor(byEditor);
      for (const auto& change : c.changes) {
        bySet.Set(change.section, change.key, change.value);
        editor.Set(change.section, change.key, change.value);
      }
      // In the last case this key is the section's first line, there before any append. Finding it
      // again after 200 appends shows that the editor still reaches a line whose place in memory
      // has changed.
      editor.Set("Users", std::string(40, 'k'), "last");
    }
    bySet.Set("Users", std::string(40, 'k'), "last");
    EXPECT_EQ(byEditor.Serialize(), bySet.Serialize()) << c.name;
  }
}

// CR LF comes back as a plain LF, and blanks around key and value are gone. "words here" stays
// because it stands inside a section; "top=1" belongs to none and is lost.
TEST(IniFileWrite, DropsCommentsBlanksAndLinesBeforeTheFirstSection) {
  const IniFile ini = IniFile::Parse("top=1\r\n; note\r\n\r\n[S]\r\n  a = 1  \r\nwords here\r\n");
  EXPECT_EQ(ini.Serialize(), "[S]\na=1\nwords here\n\n");
}

// The value may contain '=' and ';' because only the first '=' splits a line and ';' starts a
// comment only at the beginning of one. The last check shows that writing, reading and writing
// again changes nothing more.
TEST(IniFileWrite, SerializedTextParsesBackToTheSameValues) {
  IniFile ini = IniFile::Parse("[Users]\nalice=1\n[Basic]\nTopic=old\n");
  ini.Set("Basic", "Topic", "new topic = with ; and #");
  ini.Set("Users", "bob", "3");
  ini.Set("Users", "alice", "2");
  ini.Set("Empty", "k", "");
  const IniFile back = IniFile::Parse(ini.Serialize());
  EXPECT_EQ(back.Get("Basic", "Topic"), "new topic = with ; and #");
  EXPECT_EQ(back.Get("Users", "alice"), "2");
  EXPECT_EQ(back.Get("Users", "bob"), "3");
  EXPECT_EQ(back.Get("Empty", "k"), "");
  EXPECT_EQ(back.Serialize(), ini.Serialize());
}

// Reads in binary mode so the bytes are compared as stored. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(IniFileFiles, LoadOfAMissingFileIsEmpty) {
  testing::TempDir dir;
  EXPECT_TRUE(testing::LoadIniFile(dir.path() + "/absent.ini").sections().empty());
  EXPECT_TRUE(testing::LoadIniFile(dir.path() + "/no/such/dir.ini").sections().empty());
}

// A path that exists but gives no contents must not pass for a missing file, or its settings would
// silently turn into an empty document. A directory shows this even for root, whom permission bits
// do not stop.
TEST(IniFileFiles, LoadOfAnUnreadableFileThrows) {
  testing::TempDir dir;
  const std::string asDirectory = dir.path() + "/conf";
  ASSERT_TRUE(std::filesystem::create_directory(asDirectory));
  EXPECT_THROW(testing::LoadIniFile(asDirectory), std::runtime_error);
  if (geteuid() != 0) {  // root reads through any permission bits
    const std::string locked = dir.WriteFile("locked.ini", "[S]\na=1\n");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    EXPECT_THROW(testing::LoadIniFile(locked), std::runtime_error);
  }
}

TEST(IniFileFiles, SaveReplacesTheWholeFileAndKeepsItsMode) {
  testing::TempDir dir;
  const std::string path =
      dir.WriteFile("report.txt", "[Old]\nlong=" + std::string(500, 'x') + "\n");
  // A mode unlike the common 0644 for new files, so a replacement created with default permissions
  // would be noticed below.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  IniFile ini = testing::LoadIniFile(path);
  ini.Set("Basic", "Topic", "hi");
  ini.Save(path);
  EXPECT_EQ(ReadAll(path), ini.Serialize());
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode also carries, and leaves the permission bits
  // with setuid, setgid and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Saving creates the file but not its directory: where loading from a missing directory gives an
// empty document, saving into one throws, so the caller learns that nothing was stored.
TEST(IniFileFiles, SaveCreatesAMissingFileAndThrowsWhenItCannot) {
  testing::TempDir dir;
  IniFile ini;
  ini.Set("Users", "alice", "1");
  const std::string path = dir.path() + "/new.txt";
  ini.Save(path);
  EXPECT_EQ(testing::LoadIniFile(path).Get("Users", "alice"), "1");
  EXPECT_THROW(ini.Save(dir.path() + "/missing-dir/new.txt"), std::runtime_error);
}

}  // namespace
}  // namespace korvane
