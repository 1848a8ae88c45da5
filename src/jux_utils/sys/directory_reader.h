#pragma once

#include <dirent.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jux_utils/error.h"

namespace jux {

// The entries of one open directory, "." and ".." left out, in the order
// the file system gives them. Owns the descriptor it is opened on.
class DirectoryReader {
 public:
  // Takes over fd, also on failure; path names the directory in errors.
  static Result<DirectoryReader> open(int fd, std::string path);

  // The next name, valid until the next call; nullopt at the end.
  Result<std::optional<std::string_view>> next();
  // Every name not read yet, in byte order.
  Result<std::vector<std::string>> names();
  // The directory's descriptor, for lookups relative to it.
  int fd() const { return ::dirfd(dir_.get()); }

 private:
  struct Close {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  DirectoryReader(DIR* dir, std::string path) : dir_(dir), path_(std::move(path)) {}

  std::unique_ptr<DIR, Close> dir_;
  std::string path_;
};

// Every name in the directory open at fd (taken over), in byte order.
Result<std::vector<std::string>> readDirectoryNames(int fd, const std::string& path);
// Whether the directory open at fd (taken over) holds no entry. Reads only
// until the first one: a full listing of a large directory would be wasted
// when one entry decides.
Result<bool> directoryIsEmpty(int fd, const std::string& path);

}  // namespace jux
