#include "app/pid_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace korvane {

namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(error));
}

}  // namespace

std::string PidFileProblem(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir =
      slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  struct stat d {};
  if (::stat(dir.c_str(), &d) != 0 || !S_ISDIR(d.st_mode)) {
    return "the pid file " + path + " cannot be created: its directory " + dir + " does not exist";
  }
  struct stat st {};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (!exists && ::access(dir.c_str(), W_OK | X_OK) != 0) {
    return "the pid file " + path + " cannot be created: its directory " + dir +
           " cannot be written: " + std::strerror(errno);
  }
  return {};
}

PidFile::PidFile(std::string path) : path_(std::move(path)) {
  // A server that is stopping removes its file while it still holds the lock: the file we opened
  // may be that one, gone from the directory by the time the lock is ours, so open again.
  for (int attempt = 0;; ++attempt) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) {
      const int error = errno;
      if (const std::string problem = PidFileProblem(path_); !problem.empty()) {
        throw std::runtime_error(problem);
      }
      Fail("cannot open the pid file", path_, error);
    }
    RefuseForeignFile();
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) break;
    struct stat opened {}, named {};
    if (::fstat(fd_, &opened) == 0 && ::stat(path_.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
      return;
    }
    ::close(fd_);
    fd_ = -1;
    if (attempt == 10) Fail("cannot lock the pid file", path_, EAGAIN);
  }
  {
    const int error = errno;
    char text[32] = {};
    const ssize_t n = ::pread(fd_, text, sizeof text - 1, 0);
    ::close(fd_);
    fd_ = -1;
    if (error == EWOULDBLOCK) {
      std::string holder = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
      while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' ')) holder.pop_back();
      throw std::runtime_error("the pid file " + path_ + " is held by the running server" +
                               (holder.empty() ? std::string() : " " + holder));
    }
    Fail("cannot lock the pid file", path_, error);
  }
}

void PidFile::RefuseForeignFile() {
  // The file is truncated and written: one that is also another name (a hard link), or that
  // another user owns, would have us overwrite a file that is not ours to touch.
  struct stat st {};
  std::string why;
  if (::fstat(fd_, &st) != 0) {
    why = std::string("cannot be examined: ") + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "is not a regular file";
  } else if (st.st_nlink > 1) {
    why = "has " + std::to_string(st.st_nlink - 1) + " other hard link(s)";
  } else if (st.st_uid != ::geteuid()) {
    why = "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  }
  if (why.empty()) return;
  ::close(fd_);
  fd_ = -1;
  throw std::runtime_error("refused the pid file " + path_ + ": it " + why);
}

PidFile::~PidFile() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());  // while still locked, so no newcomer's file is removed
  ::close(fd_);
}

void PidFile::Write(pid_t pid) {
  const std::string text = std::to_string(pid) + "\n";
  if (::ftruncate(fd_, 0) != 0) Fail("cannot write the pid file", path_, errno);
  if (::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    Fail("cannot write the pid file", path_, errno);
  }
}

}  // namespace korvane
