/*
 * Checks a request's bearer token against the first line of a file. Accepts takes the token out of
 * the header with BearerToken, asks Current for the file's token and compares the two with
 * ConstantTimeEqual. Current calls stat each time but reads the file again only when its identity
 * has changed; the cached token, that identity and the two flags are shared under mutex_.
 */
#include "admin/token.h"

#include <fstream>

#include "common/log.h"

namespace korvane::admin {

namespace {
// The inode shows a file replaced by rename, even one with the same size and mtime; ctime shows a
// change whose mtime was set back.
bool SameIdentity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}
}  // namespace

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // Every byte of the longer text is looked at, and the lengths count as a difference.
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  // Without this, a text and the same text with a zero byte added would compare equal, since the
  // shorter one is padded with zeros below.
  unsigned diff = a.size() == b.size() ? 0U : 1U;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(i < a.size() ? a[i] : 0);
    const auto y = static_cast<unsigned char>(i < b.size() ? b[i] : 0);
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

std::optional<std::string_view> BearerToken(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() <= kScheme.size()) return std::nullopt;
  // The scheme's name is case-insensitive.
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = authorization[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    const char want = kScheme[i];
    const char wantLower = (want >= 'A' && want <= 'Z') ? static_cast<char>(want - 'A' + 'a') : want;
    if (lower != wantLower) return std::nullopt;
  }
  const std::string_view token = Trim(authorization.substr(kScheme.size()));
  if (token.empty()) return std::nullopt;
  return token;
}

std::optional<std::string> ReadTokenFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) return std::nullopt;
  std::string line;
  std::getline(file, line);
  // An empty file sets only eof and fail, so it yields an empty token, not nullopt.
  if (file.bad()) return std::nullopt;
  return std::string(Trim(line));
}

std::string TokenFile::Current() {
  std::lock_guard lock(mutex_);
  struct stat now {};
  const bool exists = ::stat(path_.c_str(), &now) == 0;
  if (!exists) {
    // Once per change, not per request: a client cannot make the log grow.
    if (!missingLogged_) Log(LogLevel::kWarning, "admin token file " + path_ + " cannot be read");
    missingLogged_ = true;
    read_ = false;
    token_.clear();
    return {};
  }
  if (!read_ || !SameIdentity(now, identity_)) {
    const auto token = ReadTokenFile(path_);
    token_ = token.value_or(std::string());
    // The stat was taken before the read, so a change made in between shows as a new identity on
    // the next call. It is stored after a failed read too, so that failure is logged once and the
    // read not tried again until the file changes.
    identity_ = now;
    read_ = true;
    missingLogged_ = false;
    if (!token) Log(LogLevel::kWarning, "admin token file " + path_ + " cannot be read");
  }
  return token_;
}

bool TokenFile::Accepts(std::string_view authorization) {
  const auto given = BearerToken(authorization);
  const std::string token = Current();
  if (token.empty()) return false;
  return given && ConstantTimeEqual(*given, token);
}

}  // namespace korvane::admin
