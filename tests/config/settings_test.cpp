#include "config/settings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/access_rules.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace korvane {

// Internal linkage, but in the type's namespace so the standard algorithms find them.
static bool operator==(const TAccessUsers& a, const TAccessUsers& b) {
  return a.Nick == b.Nick && a.ClientIdPattern == b.ClientIdPattern && a.IPPattern == b.IPPattern;
}

static void PrintTo(const TAccessUsers& e, std::ostream* os) {
  *os << "{" << e.Nick << ", " << e.ClientIdPattern << ", " << e.IPPattern << "}";
}

namespace {

// Every case with the change notices and without them (the settle rules alone).
class SettingsTest : public ::testing::TestWithParam<bool> {
 protected:
  // Writes the configuration file that settings_ reads.
  void Write(std::string_view text) { dir_.WriteFile("korvaneServer.conf", text); }
  std::string Path() const { return ConfigPathFor(dir_.path()); }

  testing::TempDir dir_;
  Settings settings_{ConfigPathFor(dir_.path()), GetParam()};
};

TEST(SettingsPaths, AppDirIsTheTextBeforeTheLastSlash) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/opt/korvane/korvane-server", "/opt/korvane"},
      {"./korvane-server", "."},
      {"bin/sub/korvane", "bin/sub"},
      {"/korvane", "/"},
      {"korvane", ""},
      {"", ""},
      {"dir/", "dir"},
      {"a//b", "a/"},
  };
  for (const auto& [argv0, dir] : cases) EXPECT_EQ(AppDirFromArgv0(argv0), dir) << argv0;
  EXPECT_EQ(ConfigPathFor("/opt/k"), "/opt/k/korvaneServer.conf");
  EXPECT_EQ(ConfigPathFor(""), "/korvaneServer.conf");
  EXPECT_EQ(ConfigPathFor("/"), "//korvaneServer.conf");
  EXPECT_EQ(ReportPathFor("."), "./ServerReport.txt");
  EXPECT_EQ(ReportPathFor(""), "/ServerReport.txt");
}

TEST(SettingsNumbers, ParseNumberTable) {
  const std::pair<std::string_view, std::optional<int32_t>> cases[] = {
      {"5400", 5400},
      {"+5400", 5400},
      {"-1", -1},
      {"0x1518", 5400},
      {"0X1518", 5400},
      {"$1518", 5400},
      {"-$10", -16},
      {"$FFFFFFFF", -1},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"$100000000", std::nullopt},
      {"", std::nullopt},
      {"true", std::nullopt},
      {"no", std::nullopt},
      {"1.0", std::nullopt},
      {"0x", std::nullopt},
      {"$", std::nullopt},
      {"x1518", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(Settings::ParseNumber(text), value) << "\"" << text << "\"";
  }
}

TEST_P(SettingsTest, NoFileGivesEveryDefault) {
  EXPECT_EQ(settings_.Port(), 5400);
  EXPECT_EQ(settings_.ListeningInterface(), "0.0.0.0");
  EXPECT_EQ(settings_.DefaultTopic(), "Korvane");
  EXPECT_EQ(settings_.BanMessage(), "Your IP is banned, find another server.");
  EXPECT_EQ(settings_.BadNickMessage(), "Your nick is not allowed here.");
  EXPECT_EQ(settings_.BadIPMessage(), "Connections from your IP not allowed on this server.");
  EXPECT_EQ(settings_.VulgarWarningMessage(), "%s, do not use vulgar words on public please.");
  EXPECT_TRUE(settings_.EveryoneCanChangeTopic());
  EXPECT_TRUE(settings_.BlockVulgarWords());
  EXPECT_FALSE(settings_.NickFiltering());
  EXPECT_FALSE(settings_.IPFiltering());
  EXPECT_FALSE(settings_.SaveUsersListToFile());
  EXPECT_FALSE(settings_.SaveTopicToFile());
  EXPECT_TRUE(settings_.BanList().empty());
  EXPECT_TRUE(settings_.TopicList().empty());
  EXPECT_TRUE(settings_.NickAllowList().empty());
  EXPECT_TRUE(settings_.IPAllowList().empty());
  EXPECT_TRUE(settings_.VulgarWords().empty());
}

// The start's check of a missing file: the defaults, and one warning that says so.
TEST_P(SettingsTest, NoFileIsLoggedOnceAsAWarningWhenTheChecksBegin) {
  testing::LogCapture log;
  settings_.LogProblems();
  EXPECT_EQ(settings_.Port(), 5400);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u) << log.All();
  EXPECT_NE(lines[0].find(settings_.path() + ": no such file: every setting at its default"),
            std::string::npos)
      << lines[0];
}

TEST_P(SettingsTest, BooleansAreNumbersAndAnythingElseIsTheDefault) {
  const std::pair<std::string_view, bool> cases[] = {
      {"0", false}, {"1", true},     {"-1", true}, {"$0", false}, {"0x10", true},
      {"", true},   {"false", true}, {"no", true}, {"off", true}, {"99999999999", true},
  };
  for (const auto& [value, expected] : cases) {
    Write("[General]\nEveryoneCanChangeTopic=" + std::string(value) +
          "\nNickFiltering=" + std::string(value) + "\n");
    EXPECT_EQ(settings_.EveryoneCanChangeTopic(), expected) << "\"" << value << "\"";
    // Same value against a false default: only a non-zero number turns it on.
    const bool isNumber = Settings::ParseNumber(value).has_value();
    EXPECT_EQ(settings_.NickFiltering(), isNumber && expected) << "\"" << value << "\"";
  }
}

TEST_P(SettingsTest, NumbersTextsAndSectionNames) {
  Write(
      "[General]\n"
      "Port=0x1518\n"
      "BanMessage=\n"
      "DefaultTopic =  Welcome = all  \n"
      "ListeningInterface=127.0.0.1\n"
      "[general]\n"
      "BadNickMessage=lower-case section\n"
      "SaveTopicToFile=1\n");
  EXPECT_EQ(settings_.Port(), 5400);
  EXPECT_EQ(settings_.BanMessage(), "");
  EXPECT_EQ(settings_.DefaultTopic(), "Welcome = all");
  EXPECT_EQ(settings_.ListeningInterface(), "127.0.0.1");
  EXPECT_EQ(settings_.BadNickMessage(), "Your nick is not allowed here.");
  EXPECT_FALSE(settings_.SaveTopicToFile());

  Write("[General]\nPort=\n");
  EXPECT_EQ(settings_.Port(), 5400);
  Write("[General]\nPort=2147483648\n");
  EXPECT_EQ(settings_.Port(), 5400);
  Write("[General]\nport=1\nPort=7000\n");
  EXPECT_EQ(settings_.Port(), 7000);
}

TEST_P(SettingsTest, LimitSettingsFollowTheNumberRules) {
  struct Case {
    std::string_view text;  // the [General] lines
    int32_t loginTimeout, perAddress, rate, burst, queued;
    bool exemptLoopback;
  };
  const Case cases[] = {
      {"", 60, 256, 0, 20000, 512, true},
      {"LoginTimeout=0\nMaxConnectionsPerAddress=0\nExemptLoopback=0\n", 0, 0, 0, 20000, 512, false},
      {"LoginTimeout=$1E\nCommandRate=0x10\nCommandBurst=-5\nMaxQueuedOutput=64\n", 30, 256, 16, -5,
       64, true},
      // Not numbers, empty, or out of range: the default stays.
      {"LoginTimeout=soon\nMaxConnectionsPerAddress=\nCommandRate=2147483648\nExemptLoopback=no\n",
       60, 256, 0, 20000, 512, true},
  };
  for (const Case& c : cases) {
    Write("[General]\n" + std::string(c.text));
    const SettingsSnapshot now = settings_.Snapshot();
    EXPECT_EQ(now.LoginTimeout(), c.loginTimeout) << c.text;
    EXPECT_EQ(now.MaxConnectionsPerAddress(), c.perAddress) << c.text;
    EXPECT_EQ(now.CommandRate(), c.rate) << c.text;
    EXPECT_EQ(now.CommandBurst(), c.burst) << c.text;
    EXPECT_EQ(now.MaxQueuedOutput(), c.queued) << c.text;
    EXPECT_EQ(now.ExemptLoopback(), c.exemptLoopback) << c.text;
  }
}

TEST_P(SettingsTest, AccessListsSplitAtTheFirstBar) {
  Write(
      "[Ban]\n"
      "1=|10.0.0.7\n"
      "2=nobar\n"
      "3=\n"
      "4=id*| 192.168.* |x\n"
      "5=|\n"
      "[Topic]\n"
      "1=boss|\n"
      "[NickAllow]\n"
      "Bob=client?|10.0.0.*\n"
      "bob=other|1.2.3.4\n"
      "Eve\n"
      "[IPAllow]\n"
      "1=10.0.0.1\n"
      "2=::1\n"
      "[VulgarWords]\n"
      "1=foo\n"
      "1=bar\n");
  EXPECT_EQ(settings_.BanList(), (std::vector<TAccessUsers>{
                                     {"", "", "10.0.0.7"},
                                     {"", "id*", " 192.168.* |x"},
                                     {"", "", ""},
                                 }));
  EXPECT_EQ(settings_.TopicList(), (std::vector<TAccessUsers>{{"", "boss", ""}}));
  // "Eve" has no '=' and so no entry: its looked-up value (empty key) holds no '|'.
  EXPECT_EQ(settings_.NickAllowList(), (std::vector<TAccessUsers>{
                                           {"Bob", "client?", "10.0.0.*"},
                                           {"bob", "other", "1.2.3.4"},
                                       }));
  EXPECT_EQ(settings_.IPAllowList(), (std::vector<std::string>{"10.0.0.1", "::1"}));
  EXPECT_EQ(settings_.VulgarWords(), (std::vector<std::string>{"bar", "bar"}));
}

TEST_P(SettingsTest, TheExampleBanSectionGivesOneEntry) {
  Write("[Ban]\n1=|10.0.0.7\n2=nobar\n");
  EXPECT_EQ(settings_.BanList(), (std::vector<TAccessUsers>{{"", "", "10.0.0.7"}}));
}

TEST_P(SettingsTest, IPPatternIsCutTo255Bytes) {
  Write("[Ban]\n1=id|" + std::string(300, 'a') + "\n");
  const auto list = settings_.BanList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].IPPattern, std::string(255, 'a'));
}

TEST_P(SettingsTest, EveryReadSeesTheFileAsItIsNow) {
  Write("[General]\nPort=1111\n");
  EXPECT_EQ(settings_.Port(), 1111);
  Write("[General]\nPort=22222\n");  // size changes
  EXPECT_EQ(settings_.Port(), 22222);
  Write("[General]\nPort=33333\n");  // same size, written at once
  EXPECT_EQ(settings_.Port(), 33333);
  // Same size again, with the modification time put back to the first one's.
  struct stat st {};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  Write("[General]\nPort=44444\n");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, Path().c_str(), times, 0), 0);
  EXPECT_EQ(settings_.Port(), 44444);
  // Replaced by rename: a new inode.
  const std::string other = dir_.WriteFile("next.conf", "[General]\nPort=55555\n");
  ASSERT_EQ(std::rename(other.c_str(), Path().c_str()), 0);
  EXPECT_EQ(settings_.Port(), 55555);
  ASSERT_EQ(unlink(Path().c_str()), 0);
  EXPECT_EQ(settings_.Port(), 5400);
}

TEST_P(SettingsTest, AnUnchangedSettledFileIsServedFromOneSnapshot) {
  Write("[General]\nPort=1234\n");
  // Files touched within the last couple of seconds are re-read every time (a same-size rewrite
  // in the same timestamp tick would be invisible), so wait until this one has settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const auto first = settings_.Document();
  EXPECT_EQ(settings_.Document(), first);
  EXPECT_EQ(first->Get("General", "Port"), "1234");
  Write("[General]\nPort=4321\n");
  EXPECT_NE(settings_.Document(), first);
  EXPECT_EQ(settings_.Port(), 4321);
  EXPECT_EQ(first->Get("General", "Port"), "1234");  // an old snapshot stays valid and unchanged
}

TEST_P(SettingsTest, AFileNotYetSettledIsReadAgainButParsedAgainOnlyWhenItsBytesDiffer) {
  Write("[General]\nPort=1234\n");
  const auto first = settings_.Document();
  EXPECT_EQ(settings_.Document(), first);  // read again, the same bytes: the same view
  // The same size and the modification time put back: only the bytes tell the change.
  struct stat st {};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  Write("[General]\nPort=4321\n");
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, Path().c_str(), times, 0), 0);
  const auto second = settings_.Document();
  EXPECT_NE(second, first);
  EXPECT_EQ(second->Get("General", "Port"), "4321");
  EXPECT_EQ(first->Get("General", "Port"), "1234");
}

// A command held for an edit runs when the reader lets it go, and is not held again for it.
TEST_P(SettingsTest, AWaiterIsCalledOnceTheEditIsInAndItsKeyIsReleasedOnce) {
  Write("[General]\nPort=1\n");
  settings_.Snapshot();
  Write("[General]\nPort=2\n");
  std::atomic<bool> ran{false};
  int key = 0;
  settings_.WhenUpToDate([&] { ran = true; }, &key);
  for (int i = 0; i < 5000 && !ran.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(ran.load());
  EXPECT_EQ(settings_.Current().Port(), 2);
  EXPECT_TRUE(settings_.Released(&key));
  EXPECT_FALSE(settings_.Released(&key));
  int other = 0;
  EXPECT_FALSE(settings_.Released(&other));
}

// A file that cannot be read from the start leaves no good view: every read throws.
TEST_P(SettingsTest, AFileThatCannotBeReadThrows) {
  ASSERT_TRUE(std::filesystem::create_directory(Path()));
  {
    Settings unreadable(Path(), GetParam());
    EXPECT_THROW(unreadable.Port(), std::runtime_error);
    EXPECT_THROW(unreadable.BanList(), std::runtime_error);
    EXPECT_THROW(unreadable.Current(), std::runtime_error);
  }
  std::filesystem::remove(Path());
  if (geteuid() != 0) {  // root reads through any permission bits
    Write("[General]\nPort=1\n");
    ASSERT_EQ(chmod(Path().c_str(), 0), 0);
    Settings unreadable(Path(), GetParam());
    EXPECT_THROW(unreadable.Port(), std::runtime_error);
  }
}

TEST_P(SettingsTest, ConcurrentReadersDuringRewrites) {
  Write("[General]\nPort=1000\n[VulgarWords]\n1=a\n");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000 && !stop; ++i) {
        const int32_t port = settings_.Port();
        if (port < 1000 || port > 1200) ++bad;
        if (settings_.VulgarWords().size() != 1) ++bad;
      }
    });
  }
  // Whole replacements, so a reader never sees a half-written file.
  for (int i = 0; i < 200; ++i) {
    const std::string next = dir_.WriteFile(
        "next.conf", "[General]\nPort=" + std::to_string(1000 + i) + "\n[VulgarWords]\n1=a\n");
    if (std::rename(next.c_str(), Path().c_str()) != 0) {
      ADD_FAILURE() << "rename failed";
      break;
    }
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(settings_.Port(), 1199);  // the last replacement
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {

// Rewrites path in place the way an editor does: truncate, then write, in two parts with a pause
// between them, so a reader can meet an empty file and one cut before its [Ban] section.
void RewriteInPlace(const std::string& path, std::string_view text, std::chrono::microseconds pause) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  const std::size_t half = text.size() / 2;
  if (::write(fd, text.data(), half) < 0) ADD_FAILURE() << "write";
  std::this_thread::sleep_for(pause);
  if (::write(fd, text.data() + half, text.size() - half) < 0) ADD_FAILURE() << "write";
  ::close(fd);
}

constexpr std::string_view kBanned = "[General]\nBanMessage=go away\n[Ban]\n1=*|10.0.0.7\n";

TEST_P(SettingsTest, AFileRewrittenInPlaceInALoopNeverDropsTheBan) {
  Write(kBanned);
  const AccessSubject banned{"bob", "Client", "10.0.0.7"};
  ASSERT_TRUE(IsBanned(settings_, banned));
  const uint64_t keptBefore = Settings::LastGoodViewsKept();

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> letIn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        if (!IsBanned(settings_, banned)) ++letIn;
        ++reads;
      }
    });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < end; ++i) {
    RewriteInPlace(Path(), kBanned, std::chrono::microseconds(i % 3 == 0 ? 500 : 0));
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(letIn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_GT(Settings::LastGoodViewsKept(), keptBefore);  // the loop was met, not missed
  EXPECT_TRUE(IsBanned(settings_, banned));
}

// A rewrite that stops is in force once it has been quiet for a moment, and a reader never waits
// much longer than the settle limit for it, whether the file settles or keeps changing.
TEST_P(SettingsTest, ARewriteTakesEffectOnceQuietAndAReaderWaitsABoundedTime) {
  Write("[General]\nPort=1000\n");
  EXPECT_EQ(settings_.Port(), 1000);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 100000 && !stop.load(); ++i) {
      RewriteInPlace(Path(), "[General]\nPort=" + std::to_string(2000 + i % 7) + "\n",
                     std::chrono::microseconds(0));
    }
  });
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const int32_t port = settings_.Port();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(port == 1000 || (port >= 2000 && port < 2007)) << port;
    EXPECT_LT(took, Settings::kSettleLimit + std::chrono::milliseconds(500));
  }
  stop = true;
  writer.join();
  Write("[General]\nPort=3000\n");
  EXPECT_EQ(settings_.Port(), 3000);
}

// Once there is a good view, a file that cannot be read keeps it in force, and the next whole
// version replaces it. Before any good view, the read throws (see AFileThatCannotBeReadThrows).
TEST_P(SettingsTest, AFileThatCannotBeReadKeepsTheLastGoodView) {
  Write(kBanned);
  const AccessSubject banned{"bob", "", "10.0.0.7"};
  ASSERT_TRUE(IsBanned(settings_, banned));
  const uint64_t keptBefore = Settings::LastGoodViewsKept();
  std::filesystem::remove(Path());
  ASSERT_TRUE(std::filesystem::create_directory(Path()));
  EXPECT_TRUE(IsBanned(settings_, banned));
  EXPECT_EQ(settings_.BanMessage(), "go away");
  // Counted where the reader met it, once per change, not once per check.
  EXPECT_GE(Settings::LastGoodViewsKept(), keptBefore + 1);
  std::filesystem::remove(Path());
  Write("[General]\nPort=7\n");
  EXPECT_FALSE(IsBanned(settings_, banned));
  EXPECT_EQ(settings_.Port(), 7);
}

// A missing file means the defaults, but only once it has stayed missing: a file removed and
// written again at once (as some editors save) is never seen as absent.
TEST_P(SettingsTest, AFileReplacedThroughAMomentOfAbsenceKeepsItsBan) {
  Write(kBanned);
  const AccessSubject banned{"bob", "", "10.0.0.7"};
  ASSERT_TRUE(IsBanned(settings_, banned));
  std::atomic<bool> stop{false};
  std::atomic<int> letIn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      if (!IsBanned(settings_, banned)) ++letIn;
    }
  });
  for (int i = 0; i < 200; ++i) {
    std::filesystem::remove(Path());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Write(kBanned);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(letIn.load(), 0);
  std::filesystem::remove(Path());
  EXPECT_FALSE(IsBanned(settings_, banned));  // stayed missing: the defaults
}

}  // namespace
}  // namespace korvane

namespace korvane {
namespace {
INSTANTIATE_TEST_SUITE_P(Notices, SettingsTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Watched" : "Settled";
                         });
}  // namespace
}  // namespace korvane
