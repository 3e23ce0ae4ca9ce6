#include "config/ini_file.h"

#include <time.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "config/file_read.h"
#include "config/tuning.h"

namespace korvane {

namespace {

// The cast keeps bytes from 0x80 up, as in UTF-8 text, from turning negative where char is signed
// and being trimmed as blanks.
bool IsBlank(char ch) { return static_cast<unsigned char>(ch) <= 0x20; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

[[noreturn]] void ThrowErrno(const char* what, const std::string& path, int error) {
  throw std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(error));
}

// Sole owner of a descriptor, closed on every way out, exceptions included. Copying is deleted
// because two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, so that a failing close (a delayed write error) can be reported.
  int Close() {
    int rc = ::close(fd_);
    // Cleared even when the close failed, so the destructor cannot close a number that another
    // thread may have been given since.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace

namespace detail {

namespace {

// One whole read; on failure *step names what failed and errno says why.
bool ReadAll(const std::string& path, std::string& content, struct stat* identity, bool* missing,
             const char** step) {
  content.clear();
  *missing = false;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // A missing file counts as success with *missing set and empty content. ENOTDIR belongs here
  // too: a parent in the path is not a directory, so the file cannot exist.
  if (fd.get() < 0) {
    *missing = errno == ENOENT || errno == ENOTDIR;
    *step = "cannot open";
    return *missing;
  }
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      *step = "cannot read";
      return false;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  // Asked of the descriptor, not the path, so it describes the file whose bytes were read even if
  // another was renamed over the path meanwhile.
  if (identity != nullptr && ::fstat(fd.get(), identity) != 0) {
    *step = "cannot stat";
    return false;
  }
  return true;
}

}  // namespace

bool TryReadWholeFile(const std::string& path, std::string& content, struct stat* identity,
                      bool* missing, std::string* failure) {
  const char* step = "";
  if (ReadAll(path, content, identity, missing, &step)) return true;
  // Saved first, since building the message allocates and may change errno.
  const int error = errno;
  *failure = std::string(step) + " " + path + ": " + std::strerror(error);
  return false;
}

std::optional<std::string> ReadWholeFile(const std::string& path, struct stat* identity) {
  std::string content;
  bool missing = false;
  const char* step = "";
  if (!ReadAll(path, content, identity, &missing, &step)) ThrowErrno(step, path, errno);
  if (missing) return std::nullopt;
  return content;
}

namespace {
int64_t Ns(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }
}  // namespace

bool SameIdentity(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         Ns(a.st_mtim) == Ns(b.st_mtim) && Ns(a.st_ctim) == Ns(b.st_ctim);
}

bool SettledAt(const struct stat& identity, int64_t nowNs) {
  return std::max(Ns(identity.st_mtim), Ns(identity.st_ctim)) + config_tuning::kSettledNs < nowNs;
}

int64_t RealtimeNowNs() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return Ns(now);
}

}  // namespace detail

IniFile::Tokenizer::Tokenizer(std::string_view text) : text_(text) {
  if (std::size_t nul = text_.find('\0'); nul != std::string_view::npos) text_ = text_.substr(0, nul);
}

bool IniFile::Tokenizer::Next(Token& token) {
  while (pos_ < text_.size()) {
    ++number_;
    std::size_t end = text_.find_first_of("\r\n", pos_);
    std::string_view raw = text_.substr(pos_, end == std::string_view::npos ? end : end - pos_);
    if (end == std::string_view::npos) {
      pos_ = text_.size();
    } else {
      pos_ = end + 1;
      if (text_[end] == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
    }

    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == ';') continue;
    token = Token{};
    token.number = number_;
    token.text = line;
    // Tested before '=', so "[x]=[y]" is a section named "x]=[y", while "[x" without its closing
    // bracket falls through and becomes an entry.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      token.kind = Token::Kind::kSection;
      token.name = Trim(line.substr(1, line.size() - 2));
      return true;
    }
    // Only the first '=' splits: "a = b=c" has key "a" and value "b=c". A line "=x" has an empty
    // key but still counts as having '='.
    if (std::size_t eq = line.find('='); eq != std::string_view::npos) {
      token.hasEquals = true;
      token.key = Trim(line.substr(0, eq));
      token.value = Trim(line.substr(eq + 1));
    } else {
      token.value = line;
    }
    return true;
  }
  return false;
}

IniFile IniFile::Parse(std::string_view text) {
  IniFile ini;
  Section* current = nullptr;
  Tokenizer lines(text);
  for (Token token; lines.Next(token);) {
    if (token.kind == Token::Kind::kSection) {
      ini.sections_.push_back(Section{std::string(token.name), {}});
      // Taken anew after each push_back, which may move the sections. Until the first header it is
      // null, and entries found there are dropped.
      current = &ini.sections_.back();
    } else if (current != nullptr) {
      current->lines.push_back(Line{token.hasEquals, std::string(token.key), std::string(token.value)});
    }
  }
  return ini;
}

const IniFile::Section* IniFile::FindSection(std::string_view name) const {
  for (auto it = sections_.rbegin(); it != sections_.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

namespace {

const IniFile::Line* FindKey(const IniFile::Section& section, std::string_view key) {
  for (auto it = section.lines.rbegin(); it != section.lines.rend(); ++it) {
    if (it->hasEquals && it->key == key) return &*it;
  }
  return nullptr;
}

}  // namespace

// Gives nullopt for an absent key but an empty string for "key=". Only the last occurrence of the
// section is searched, so a key found just in an earlier one is absent.
std::optional<std::string> IniFile::Get(std::string_view section, std::string_view key) const {
  const Section* found = FindSection(section);
  if (found == nullptr) return std::nullopt;
  const Line* line = FindKey(*found, key);
  if (line == nullptr) return std::nullopt;
  return line->value;
}

std::vector<std::pair<std::string, std::string>> IniFile::SectionEntries(
    std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> entries;
  const Section* found = FindSection(section);
  if (found == nullptr) return entries;
  // Each line's key is looked up again, so repeated keys repeat their last value and a line
  // without '=' stands for the empty key. One pass finds every key's last line, so long word
  // lists stay linear.
  std::unordered_map<std::string_view, std::string_view> lastValue;
  lastValue.reserve(found->lines.size());
  for (const Line& line : found->lines) {
    if (line.hasEquals) lastValue[line.key] = line.value;
  }
  entries.reserve(found->lines.size());
  for (const Line& line : found->lines) {
    std::string_view key = line.hasEquals ? std::string_view(line.key) : std::string_view();
    auto match = lastValue.find(key);
    entries.emplace_back(std::string(key),
                         match != lastValue.end() ? std::string(match->second) : std::string());
  }
  return entries;
}

std::vector<std::string> IniFile::SectionValues(std::string_view section) const {
  std::vector<std::string> values;
  for (auto& entry : SectionEntries(section)) values.push_back(std::move(entry.second));
  return values;
}

void IniFile::Set(std::string_view section, std::string_view key, std::string_view value) {
  auto target = std::find_if(sections_.rbegin(), sections_.rend(),
                             [&](const Section& s) { return s.name == section; });
  if (target == sections_.rend()) {
    sections_.push_back(Section{std::string(section), {}});
    // push_back invalidates the reverse iterators, so target is fetched again; the new section is
    // the last one.
    target = sections_.rbegin();
  }
  auto& lines = target->lines;
  auto line = std::find_if(lines.rbegin(), lines.rend(),
                           [&](const Line& l) { return l.hasEquals && l.key == key; });
  if (line != lines.rend()) {
    // Earlier lines with the same key keep their old values, hidden behind this one.
    line->value = value;
  } else {
    lines.push_back(Line{true, std::string(key), std::string(value)});
  }
}

// Builds a section's index on first use and keeps it. Sections are held by position because adding
// one may move them; the moved line vectors keep their buffers, so the key views in older indexes
// stay valid.
IniFile::Editor::Index& IniFile::Editor::IndexOf(std::string_view section) {
  auto found = indexes_.find(std::string(section));
  if (found != indexes_.end()) return found->second;
  auto& sections = doc_.sections_;
  auto last = std::find_if(sections.rbegin(), sections.rend(),
                           [&](const Section& s) { return s.name == section; });
  if (last == sections.rend()) {
    sections.push_back(Section{std::string(section), {}});
    last = sections.rbegin();
  }
  Index index;
  // Turns the reverse iterator into a forward position: for the last of three sections, 3 - 1 = 2.
  index.section = static_cast<std::size_t>(sections.rend() - last) - 1;
  const auto& lines = last->lines;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].hasEquals) index.lineOf[lines[i].key] = i;  // the last line of a key wins
  }
  return indexes_.emplace(std::string(section), std::move(index)).first->second;
}

void IniFile::Editor::Set(std::string_view section, std::string_view key, std::string_view value) {
  Index& index = IndexOf(section);
  auto& lines = doc_.sections_[index.section].lines;
  auto line = index.lineOf.find(key);
  if (line != index.lineOf.end()) {
    // Changes only the value, so the view of the key in the index stays valid.
    lines[line->second].value = value;
    return;
  }
  // The keys view the lines' strings, which a growing vector moves: view them again after it.
  const bool moves = lines.size() == lines.capacity();
  lines.push_back(Line{true, std::string(key), std::string(value)});
  if (moves) {
    // Short strings hold their characters inside the moved object, so old views would dangle. The
    // rebuild walks the section, but growth is rare enough that the cost per append stays constant
    // on average.
    index.lineOf.clear();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].hasEquals) index.lineOf[lines[i].key] = i;
    }
  } else {
    index.lineOf.emplace(lines.back().key, lines.size() - 1);
  }
}

// Prints only what Parse kept, so comments, original blank lines and text before the first section
// do not come back.
std::string IniFile::Serialize() const {
  std::string out;
  for (const Section& section : sections_) {
    out += '[';
    out += section.name;
    out += "]\n";
    for (const Line& line : section.lines) {
      if (line.hasEquals) {
        out += line.key;
        out += '=';
      }
      out += line.value;
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

void IniFile::Save(const std::string& path) const {
  const std::string text = Serialize();

  // Readers must see either the old file or the new one, never a half-written one.
  std::string tempPath = path + ".XXXXXX";
  // Created beside the target, because rename cannot cross file systems. mkstemp writes the chosen
  // name into tempPath, which the later steps use.
  Fd fd(::mkstemp(tempPath.data()));
  if (fd.get() < 0) ThrowErrno("cannot create a temporary file for", path, errno);

  // Removes the temporary file and throws, so no caller continues after it. The error is passed by
  // value because unlink may change errno.
  auto fail = [&](const char* what, int error) {
    ::unlink(tempPath.c_str());
    ThrowErrno(what, path, error);
  };

  // mkstemp makes the file 0600; keep the mode of the file being replaced, or a plain 0644.
  struct stat old {};
  mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
  if (::fchmod(fd.get(), mode) != 0) fail("cannot set the mode of the temporary file for", errno);

  std::size_t written = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped.
  while (written < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", errno);
    }
    written += static_cast<std::size_t>(n);
  }
  // On the disk before the rename, and the rename on the disk after it: a crash or a power cut
  // leaves the old file or the new one, never an empty one.
  if (::fsync(fd.get()) != 0) fail("cannot write", errno);
  // Closed before the rename, so that an error reported only at close still leaves the old file in
  // place.
  if (fd.Close() != 0) fail("cannot write", errno);
  if (::rename(tempPath.c_str(), path.c_str()) != 0) fail("cannot replace", errno);
  const std::size_t slash = path.rfind('/');
  // "a.conf" gives ".", "/a.conf" gives "/", and "/etc/a.conf" gives "/etc".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());  // the new file is in place either way
}

}  // namespace korvane
