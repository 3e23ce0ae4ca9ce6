// The pid file is never a way to make the server overwrite a file that is not its own.
#include "app/pid_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include "support/sockets.h"
#include "support/temp_dir.h"

namespace korvane::testing {
namespace {

// Points PidFile at a path that is already taken and checks both the outcome and the bytes left
// behind. Each case writes a fresh victim file, puts its obstacle at the pid path through make,
// and expects a std::runtime_error naming the path and the reason. The last part is the opposite
// case, where an ordinary leftover file is replaced.
TEST(PidFileSafety, LinksAndOtherUsersFilesAreRefusedAndLeftAlone) {
  TempDir dir;
  const std::string pid = dir.path() + "/server.pid";
  const std::string victim = dir.path() + "/victim";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* says;
  };
  const Case cases[] = {
      {"a symbolic link", [&] { ASSERT_EQ(::symlink(victim.c_str(), pid.c_str()), 0); },
       "cannot open the pid file"},
      {"a hard link", [&] { ASSERT_EQ(::link(victim.c_str(), pid.c_str()), 0); },
       "has 1 other hard link(s)"},
      {"another user's file",
       [&] {
         ASSERT_EQ(::rename(victim.c_str(), pid.c_str()), 0);
         // A group of -1 leaves the group as it is, so the owner is all that changes.
         ASSERT_EQ(::chown(pid.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0);
       },
       "belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(pid.c_str());
    dir.WriteFile("victim", "precious\n");
    if (std::string(c.name) == "another user's file" && ::geteuid() != 0) {
      std::fprintf(stderr, "skipped another user's file: only root can give a file away\n");
      continue;
    }
    c.make();
    try {
      PidFile file(pid);
      file.Write(::getpid());
      ADD_FAILURE() << "taken";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(pid), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    // The rename moved the victim to the pid path, so its text is looked for there.
    const std::string left = std::string(c.name) == "another user's file" ? pid : victim;
    EXPECT_EQ(ReadSmallFile(left), "precious\n");
  }
  // A plain file of our own, left by a server that was killed, is taken over.
  ::unlink(pid.c_str());
  dir.WriteFile("server.pid", "12345\n");
  PidFile file(pid);
  // The new text is one byte shorter than the old, so writing without truncating would leave a
  // second newline at the end.
  file.Write(4242);
  EXPECT_EQ(ReadSmallFile(pid), "4242\n");
}

}  // namespace
}  // namespace korvane::testing
