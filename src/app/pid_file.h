// The --pid-file: locked for as long as the server runs, so a second server given the same file
// refuses to start while the first lives, and a file left by a server that was killed is simply
// taken over.
#pragma once

#include <sys/types.h>

#include <string>

namespace korvane {

// What the start would refuse about this pid file's place ("the pid file ... cannot be created:
// its directory ... does not exist"), or "". Changes nothing. For --check-config.
std::string PidFileProblem(const std::string& path);

class PidFile {
 public:
  // Opens and locks the file. Throws std::runtime_error naming the path when it cannot, or when
  // a live server holds it ("... is held by the running server 1234"). A symbolic link is not
  // followed; a file with other hard links, or that another user owns, is refused.
  explicit PidFile(std::string path);
  ~PidFile();  // removes the file, then lets go of the lock
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

  // Writes this process's id (call it once the server is serving). Throws on failure.
  void Write(pid_t pid);
  const std::string& path() const { return path_; }

 private:
  void RefuseForeignFile();  // throws, closing fd_

  std::string path_;
  int fd_ = -1;
};

}  // namespace korvane
