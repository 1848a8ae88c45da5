#pragma once

#include <string>

namespace jux::test {

// A fresh directory under TMPDIR (or /tmp), removed with its contents on
// destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Small file helpers for arranging and inspecting test trees. They abort the
// test on failure.
void writeText(const std::string& path, const std::string& content);
std::string readText(const std::string& path);
void makeTree(const std::string& path);

}  // namespace jux::test
