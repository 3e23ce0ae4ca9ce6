// A private directory under /tmp for one test, removed with everything in it when the test ends.
#pragma once

#include <string>
#include <string_view>

namespace korvane::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Leaves the directory and what is in it in place at the end.
  void Keep() { keep_ = true; }

  // Writes content to path()/name, replacing the file; returns the file's full path.
  std::string WriteFile(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace korvane::testing
