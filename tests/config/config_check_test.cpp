// The configuration check explains the reader without changing it: what it says is in force must
// be what the server reads, and its warning about the word-filter format must match the
// formatter that closes senders.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config_check.h"
#include "config/ini_file.h"
#include "config/setting_table.h"
#include "config/settings.h"
#include "messaging/word_filter.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace korvane {
namespace {

// Looks a setting up by its exact, case-sensitive key in what the check reports. A key the check
// left out comes back as a marker that matches no value Read gives for these files, so the
// omission fails the comparison instead of passing unnoticed.
std::string InForce(const ConfigCheck& check, std::string_view key) {
  for (const SettingInForce& s : check.settings) {
    if (s.key == key) return s.value;
  }
  return "<missing>";
}

// Each setting as the server reads it, spelt as the check shows it.
std::string Read(const SettingsSnapshot& read, SettingKey key) {
  // Flags compare by meaning, not by spelling: NickFiltering=$1 in one of the files reads as true
  // and so must be shown as 1.
  auto flag = [](bool value) { return std::string(value ? "1" : "0"); };
  // Only the five caps whose getters can answer kNoLimit go through this; an uncapped one becomes
  // 0. A negative cap in kFiles would therefore fail, since the check shows -1 as written while
  // this gives 0.
  auto number = [](auto value) {
    return value == SettingsSnapshot::kNoLimit ? std::string("0") : std::to_string(value);
  };
  // There is no default label, so a compiler that warns about unhandled enumerators points at a
  // new SettingKey without a case here. At run time such a key falls through to the marker below
  // and fails the comparison.
  switch (key) {
    case SettingKey::kPort: return std::to_string(read.Port());
    case SettingKey::kListeningInterface: return read.ListeningInterface();
    case SettingKey::kDefaultTopic: return read.DefaultTopic();
    case SettingKey::kBanMessage: return read.BanMessage();
    case SettingKey::kBadNickMessage: return read.BadNickMessage();
    case SettingKey::kBadIPMessage: return read.BadIPMessage();
    case SettingKey::kVulgarWarningMessage: return read.VulgarWarningMessage();
    case SettingKey::kEveryoneCanChangeTopic: return flag(read.EveryoneCanChangeTopic());
    case SettingKey::kBlockVulgarWords: return flag(read.BlockVulgarWords());
    case SettingKey::kNickFiltering: return flag(read.NickFiltering());
    case SettingKey::kIPFiltering: return flag(read.IPFiltering());
    case SettingKey::kSaveUsersListToFile: return flag(read.SaveUsersListToFile());
    case SettingKey::kSaveTopicToFile: return flag(read.SaveTopicToFile());
    case SettingKey::kLoginTimeout: return std::to_string(read.LoginTimeout());
    case SettingKey::kMaxConnectionsPerAddress: return std::to_string(read.MaxConnectionsPerAddress());
    case SettingKey::kExemptLoopback: return flag(read.ExemptLoopback());
    case SettingKey::kCommandRate: return std::to_string(read.CommandRate());
    case SettingKey::kCommandBurst: return std::to_string(read.CommandBurst());
    case SettingKey::kMaxQueuedOutput: return std::to_string(read.MaxQueuedOutput());
    case SettingKey::kStoredMessagesFile: return read.StoredMessagesFile();
    case SettingKey::kMaxStoredMessagesPerSender:
      return std::to_string(read.MaxStoredMessagesPerSender());
    case SettingKey::kMaxStoredMessages: return std::to_string(read.MaxStoredMessages());
    case SettingKey::kMaxStoredMessagesPerAddress:
      return std::to_string(read.MaxStoredMessagesPerAddress());
    case SettingKey::kMaxChannelEntriesPerAddress: return number(read.MaxChannelEntriesPerAddress());
    case SettingKey::kMaxChannelsPerAddress: return number(read.MaxChannelsPerAddress());
    case SettingKey::kMaxOfflineEntries: return number(read.MaxOfflineEntries());
    case SettingKey::kMaxChannelEntries: return number(read.MaxChannelEntries());
    case SettingKey::kMaxChannels: return number(read.MaxChannels());
    case SettingKey::kLogLevel: return std::string(LogLevelName(read.LogLevelSetting()));
    case SettingKey::kAdminListen: return read.AdminListen();
    case SettingKey::kAdminTokenFile: return read.AdminTokenFile();
    case SettingKey::kShutdownMessage: return read.ShutdownMessage();
    case SettingKey::kDeliverOnLogin: return flag(read.DeliverOnLogin());
    case SettingKey::kCount: break;
  }
  return "<no getter>";
}

// Files that bend every rule the reader has; the check and the reader must agree on every key of
// each. (A cap of 0 or less reads as no cap, which the check shows as the number written.)
const char* const kFiles[] = {
    "",
    "[General]\nPort=0x1518\n",
    "[General]\nPort=54o5\nEveryoneCanChangeTopic=false\nBlockVulgarWords=0\n",
    "[general]\nPort=1\n[General]\nPort=2\n",
    "[General]\nPort=1\n[General]\nPort=2\nPort=3\n",
    "Port=9\n[General]\r\nNickFiltering=$1\r\nIPFiltering= \r\n",
    "[General]\nPort=5405 ; comment\nDefaultTopic=  spaced ; kept  \nBanMessage=\n",
    "[General]\n  Port = -1 \nSaveUsersListToFile=2147483648\nSaveTopicToFile=-0x1\n",
    "[General]\nListeningInterface=127.0.0.1\nVulgarWarningMessage=%%s\n[General\nPort=7\n",
    "[General]\nPort=12\0Port=13\n",
    "[General]\nLoginTimeout=30\nMaxConnectionsPerAddress=10\nExemptLoopback=0\n"
    "CommandRate=100\nCommandBurst=200\nMaxQueuedOutput=64\nStoredMessagesFile=s.db\n"
    "MaxStoredMessagesPerSender=5\nMaxStoredMessages=50\nMaxOfflineEntries=10\n"
    "MaxChannelEntries=10\nMaxChannels=10\nLogLevel=debug\n[Exempt]\n1=10.0.0.*\n",
    "[General]\nAdminListen=127.0.0.1:5481\nAdminTokenFile=admin.token\n",
    "[General]\nShutdownMessage=back in 5 minutes\nDeliverOnLogin=1\n",
    "[General]\nLogLevel=loud\nMaxChannels=x\nBadNickMessage=\nBadIPMessage=go\n",
};

TEST(ConfigCheck, WhatItSaysIsInForceIsWhatTheServerReads) {
  for (const char* file : kFiles) {
    const std::string text(file, file + std::char_traits<char>::length(file));
    const ConfigCheck check = CheckConfigText(text);
    // The reader's side is built from the same text in memory, with no file and no Settings
    // object, so a difference can come only from how the two interpret the text.
    const SettingsSnapshot read(std::make_shared<const IniFile>(IniFile::Parse(text)));
    // Walks the table and not check.settings, so a setting the check forgets is still compared, as
    // "<missing>".
    for (const SettingInfo& info : kSettingTable) {
      EXPECT_EQ(InForce(check, info.key), Read(read, info.id)) << info.key << " in " << text;
    }
  }
}

// Every key and list section the server reads is known to the check: none is called unknown.
TEST(ConfigCheck, KnowsEveryKeyAndSectionTheServerReads) {
  // Writes each key with its own default. Any problem at all fails the test, not just an unknown
  // key, so a default in the table that the check itself would complain about is caught here too.
  std::string text = "[General]\n";
  for (const SettingInfo& info : kSettingTable) {
    text += std::string(info.key) + "=" + std::string(info.fallback) + "\n";
  }
  text += "[Ban]\n[Topic]\n[NickAllow]\n[IPAllow]\n[VulgarWords]\n[Exempt]\n1=10.0.0.*\n";
  const ConfigCheck check = CheckConfigText(text);
  // Failures are added without stopping, so one run lists every complaint.
  for (const ConfigProblem& problem : check.problems) ADD_FAILURE() << FormatProblem("f", problem);
}

TEST(ConfigCheck, SourcesAreTheLinesTheValuesComeFrom) {
  const ConfigCheck check =
      CheckConfigText("; comment\n[General]\r\nPort=1\r\nPort=2\r\n\r\nDefaultTopic=x\n");
  for (const SettingInForce& s : check.settings) {
    if (s.key == "Port") EXPECT_EQ(s.line, 4);
    else if (s.key == "DefaultTopic") EXPECT_EQ(s.line, 6);
    else EXPECT_EQ(s.line, 0) << s.key;
  }
}

// Expected counts are 1 for Ban (nobar has no bar and makes no entry), 2 for VulgarWords and 1 for
// NickAllow. A repeated key still makes one entry per line, though both look up the last value, so
// foo and bar give bar twice.
TEST(ConfigCheck, ListSectionsCountTheEntriesTheReaderMakes) {
  const std::string text =
      "[Ban]\n1=|10.0.0.7\n2=nobar\n[VulgarWords]\n1=foo\n1=bar\n[NickAllow]\nalice=*|*\n";
  const ConfigCheck check = CheckConfigText(text);
  const SettingsSnapshot read(std::make_shared<const IniFile>(IniFile::Parse(text)));
  for (const ListInForce& list : check.lists) {
    // A section with no branch below is expected to be empty, which holds as long as the text
    // above gives it no entries.
    std::size_t expected = 0;
    if (list.section == "Ban") expected = read.BanList().size();
    if (list.section == "Topic") expected = read.TopicList().size();
    if (list.section == "NickAllow") expected = read.NickAllowList().size();
    if (list.section == "IPAllow") expected = read.IPAllowList().size();
    if (list.section == "VulgarWords") expected = read.VulgarWords().size();
    EXPECT_EQ(static_cast<std::size_t>(list.entries), expected) << list.section;
  }
  bool noBar = false, repeated = false;
  for (const ConfigProblem& p : check.problems) {
    noBar = noBar || (p.line == 3 && p.text.find("has no '|'") != std::string::npos);
    repeated = repeated || (p.line == 5 && p.text.find("given again at line 6") != std::string::npos);
  }
  EXPECT_TRUE(noBar);
  EXPECT_TRUE(repeated);
}

// Hostile sizes stay linear: a 10 MB key gets no suggestion (the distance would cost its length
// times every known key's), and a key given a million times costs a few warnings, not a million
// copies of itself.
TEST(ConfigCheck, HugeKeysAndMassRepeatsStayLinearAndBounded) {
  const std::string huge(10u << 20, 'P');
  const ConfigCheck longKey = CheckConfigText("[General]\n" + huge + "=1\nPorrt=1\n");
  // Stops here on a wrong count, because the next lines index both problems: the huge key first,
  // then Porrt, whose short length still earns it a suggestion.
  ASSERT_EQ(longKey.problems.size(), 2u);
  EXPECT_EQ(longKey.problems[0].text.find("did you mean"), std::string::npos);
  EXPECT_NE(longKey.problems[1].text.find("did you mean Port?"), std::string::npos);

  std::string repeats = "[General]\n";
  constexpr int kRepeats = 1000000;
  // The remainder keeps every value below 65536, so no out-of-range error adds to the problem
  // count. The last value is 999999 % 60000 = 39999, and that is the one in force.
  for (int i = 0; i < kRepeats; ++i) repeats += "Port=" + std::to_string(i % 60000) + "\n";
  repeats += "[Exempt]\n";
  for (int i = 0; i < kRepeats; ++i) repeats += "1=10.0.0.1\n";
  const ConfigCheck check = CheckConfigText(repeats);
  EXPECT_EQ(InForce(check, "Port"), std::to_string((kRepeats - 1) % 60000));
  // Per key: five named repeats and one line for the rest, which names how many and the last.
  ASSERT_EQ(check.problems.size(), 12u);
  // The first line is no repeat and five are named, so 1000000 - 1 - 5 = 999994 are left for the
  // summary. Port and the [Exempt] key 1 each give 5 + 1 problems, 12 in all.
  const std::string rest = std::to_string(kRepeats - 1 - 5) + " more times, up to line ";
  int summaries = 0;
  for (const ConfigProblem& p : check.problems) {
    if (p.text.find(rest) != std::string::npos) ++summaries;
  }
  EXPECT_EQ(summaries, 2);
  EXPECT_NE(check.problems[5].text.find(rest + std::to_string(kRepeats + 1)), std::string::npos)
      << check.problems[5].text;
}

// The expected answer comes from running the formatter, not from a list kept here, so a change in
// what FormatWarning accepts must be matched in WarningFormatCloses. The formats mix zero, one and
// two %s, escaped %%, other conversions and a lone % at the end.
TEST(ConfigCheck, FormatWarningAgreesWithTheFormatter) {
  for (const char* format : {"%s, do not", "", "%%", "100%% %s", "%s %s", "%d", "%", "a%", "%S",
                             "%%s", "%s%%%s", "%5s", "x %% y %"}) {
    bool throws = false;
    try {
      FormatWarning(format, "nick");
    } catch (const std::exception&) {
      throws = true;
    }
    EXPECT_EQ(WarningFormatCloses(format), throws) << format;
  }
}

// 65536 and -1 are proper numbers, so they stay in force and cannot be used as a port. Port=x is
// no number, so the default takes its place and the server can still start.
TEST(ConfigCheck, ErrorsAreOnlyWhatStopsAStart) {
  struct Case {
    const char* text;
    // What HasError must return; false does not mean the text draws no warnings.
    bool error;
  };
  const Case cases[] = {
      {"[General]\nPort=65535\n", false},   {"[General]\nPort=65536\n", true},
      {"[General]\nPort=-1\n", true},       {"[General]\nPort=x\n", false},
      {"[General]\nListeningInterface=1.2.3\n", true},
      {"[General]\nListeningInterface=10.0.0.1\n", false},
      {"[general]\nPort=99999\n", false},  // never read, so never in force
  };
  for (const Case& c : cases) EXPECT_EQ(CheckConfigText(c.text).HasError(), c.error) << c.text;
}

TEST(ConfigCheck, ARunningServerLogsEachProblemOncePerVersionOfTheFile) {
  // Declared before settings so that it is destroyed after it: the folder outlives the object that
  // reads from it.
  testing::TempDir dir;
  const std::string path = dir.WriteFile("korvaneServer.conf", "[General]\nport=1\n");
  Settings settings(path);
  settings.Snapshot();  // read before the problems are watched: nothing logged
  korvane::testing::LogCapture log(LogLevel::kDebug);
  // Reports the version already taken in, which gives the single line expected below; the five
  // reads that follow must add nothing.
  settings.LogProblems();
  for (int i = 0; i < 5; ++i) settings.Snapshot();
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0], path + ":2: port is not Port; keys are case-sensitive: ignored, the "
                                 "default 5400 stays in force");
  // A new version: the same problem again and a new one, each once however often it is read.
  dir.WriteFile("korvaneServer.conf", "[General]\nport=1\nLogLevel=warning\nIPFiltering=on\n");
  for (int i = 0; i < 5; ++i) settings.Snapshot();
  ASSERT_EQ(log.Lines().size(), 3u);
  EXPECT_NE(log.Lines()[2].find(":4: IPFiltering=on is not a number"), std::string::npos);
  EXPECT_FALSE(LogEnabled(LogLevel::kInfo)) << "LogLevel=warning applies to the running server";
}

}  // namespace
}  // namespace korvane
