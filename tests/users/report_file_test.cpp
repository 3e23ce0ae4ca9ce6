// The report file ends up byte for byte as a fresh read-change-rewrite of every write would leave
// it, although writes that change nothing are skipped, and whatever else touches the file.
#include "users/report_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

#include "config/ini_file.h"
#include "support/ini_load.h"
#include "support/temp_dir.h"

namespace korvane::testing {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Overwrites in place: same inode, and within the same timestamp tick as a write just before.
void OverwriteInPlace(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

// One change, written before the call returns (no coalescing window).
void WriteUserNow(ReportFile& report, std::string_view nick, int status, std::string_view message) {
  report.QueueUser(nick, status, message);
  ASSERT_TRUE(report.Flush());
}

TEST(ReportFile, MatchesAFullRewriteOfEveryWriteWhateverElseTouchesTheFile) {
  TempDir dir;
  const std::string path = dir.path() + "/ServerReport.txt";
  const std::string reference = dir.path() + "/reference.txt";
  ReportFile report(path, std::chrono::milliseconds(0));
  std::mt19937 random(7);
  const char* nicks[] = {"ann", "bob", "Bob", "carol"};
  for (int step = 0; step < 600; ++step) {
    const int action = static_cast<int>(random() % 10);
    if (action < 6) {
      const std::string nick = nicks[random() % 4];
      const int status = static_cast<int>(random() % 3) == 0 ? 2 : 4;
      const std::string message = random() % 4 == 0 ? " away " : "";
      WriteUserNow(report, nick, status, message);
      IniFile doc = LoadIniFile(reference);
      doc.Set("Users", nick, std::to_string(status) + ";" + message);
      doc.Save(reference);
    } else if (action == 6) {
      const std::string topic = "topic " + std::to_string(random() % 2);
      report.QueueTopic(topic);
      ASSERT_TRUE(report.Flush());
      IniFile doc = LoadIniFile(reference);
      doc.Set("Basic", "Topic", topic);
      doc.Save(reference);
    } else {
      // Someone else: the same bytes with one status changed but the same size, a comment, a
      // file that is gone.
      std::string text = ReadAll(path);
      if (action == 7) {
        const auto at = text.find("=4;");
        if (at != std::string::npos) text[at + 1] = '3';
      } else if (action == 8) {
        text = "; edited by hand\n" + text;
      } else {
        text.clear();
      }
      for (const std::string& file : {path, reference}) {
        if (text.empty()) {
          ::unlink(file.c_str());
        } else {
          OverwriteInPlace(file, text);
        }
      }
    }
    ASSERT_EQ(ReadAll(path), ReadAll(reference)) << "step " << step;
  }
}

TEST(ReportFile, AWriteThatChangesNothingLeavesTheFileAlone) {
  TempDir dir;
  const std::string path = dir.path() + "/ServerReport.txt";
  ReportFile report(path, std::chrono::milliseconds(0));
  WriteUserNow(report, "ann", 4, "");
  WriteUserNow(report, "bob", 2, "busy");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  for (int i = 0; i < 3; ++i) {
    WriteUserNow(report, "ann", 4, "");
    WriteUserNow(report, "bob", 2, "busy");
  }
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // a rewrite replaces the file with a new inode
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  WriteUserNow(report, "ann", 0, "");
  EXPECT_EQ(LoadIniFile(path).Get("Users", "ann"), "0;");
  EXPECT_EQ(LoadIniFile(path).Get("Users", "bob"), "2;busy");
}

// A removed nick loses every line it has, in every [Users] section; everything else keeps its
// order; a removal of a nick that has no line leaves the file alone.
TEST(ReportFile, ARemovalTakesEveryLineOfTheNickAndNothingElse) {
  TempDir dir;
  const std::string path = dir.path() + "/ServerReport.txt";
  OverwriteInPlace(path,
                   "[Users]\nbob=4;\nann=2;x\nbob=1;y\n[Basic]\nTopic=t\n[Users]\nbob=0;\n"
                   "Bob=4;\ncarol=4;\n");
  ReportFile report(path, std::chrono::milliseconds(0));
  report.QueueUserRemovals({"bob", "nobody"});
  ASSERT_TRUE(report.Flush());
  EXPECT_EQ(ReadAll(path), "[Users]\nann=2;x\n\n[Basic]\nTopic=t\n\n[Users]\nBob=4;\ncarol=4;\n\n");

  WriteUserNow(report, "dave", 4, "");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  report.QueueUserRemovals({"bob", "eve"});
  ASSERT_TRUE(report.Flush());
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // A removal and a later write of the same nick: the write wins, and the other way round.
  report.QueueUserRemovals({"dave"});
  report.QueueUser("dave", 2, "back");
  report.QueueUser("carol", 2, "here");
  report.QueueUserRemovals({"carol"});
  ASSERT_TRUE(report.Flush());
  EXPECT_EQ(LoadIniFile(path).Get("Users", "dave"), "2;back");
  EXPECT_EQ(LoadIniFile(path).Get("Users", "carol"), std::nullopt);
}

}  // namespace
}  // namespace korvane::testing
