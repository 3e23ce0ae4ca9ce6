// The bearer token: the first line of AdminTokenFile, read again whenever the file changes.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/mutex.h"

namespace korvane::admin {

// Equal texts, in a time that does not depend on where they differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The token in `Authorization: Bearer <token>`; nullopt for any other form.
std::optional<std::string_view> BearerToken(std::string_view authorization);

class TokenFile {
 public:
  explicit TokenFile(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // True when the header carries the file's token. A file that cannot be read, or whose first
  // line is empty, matches no token. Never logs the token.
  bool Accepts(std::string_view authorization);
  // The token as it is now ("" when unreadable); for korvanectl and tests.
  std::string Current();

 private:
  std::string path_;
  Mutex mutex_;  // leaf lock
  bool read_ GUARDED_BY(mutex_) = false;
  bool missingLogged_ GUARDED_BY(mutex_) = false;
  struct stat identity_ GUARDED_BY(mutex_) {};
  std::string token_ GUARDED_BY(mutex_);
};

// The first line of a token file, without its line end and surrounding blanks; nullopt when it
// cannot be read.
std::optional<std::string> ReadTokenFile(const std::string& path);

}  // namespace korvane::admin
