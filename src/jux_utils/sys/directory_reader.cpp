/*
 * Wraps a directory stream whose next() skips "." and ".."; the free functions open a reader on a
 * descriptor and either collect all names or stop at the first.
 */
#include "jux_utils/sys/directory_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "jux_utils/sys/fs.h"

namespace jux {

Result<DirectoryReader> DirectoryReader::open(int fd, std::string path) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // The error is built before the close, which could change errno.
    Error error = systemError("open", path);
    ::close(fd);
    return fail(std::move(error));
  }
  return DirectoryReader(dir, std::move(path));
}

Result<std::optional<std::string_view>> DirectoryReader::next() {
  for (;;) {
    // readdir returns null both at the end and on failure, and only a cleared errno tells the two
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(dir_.get());
    if (entry == nullptr) {
      if (errno != 0)
        return fail(systemError("readdir", path_));
      return std::optional<std::string_view>();
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      return std::optional<std::string_view>(name);
  }
}

Result<std::vector<std::string>> DirectoryReader::names() {
  std::vector<std::string> names;
  for (;;) {
    auto name = next();
    if (!name)
      return fail(name.error());
    if (!*name)
      break;
    // The name is copied because the view does not outlive the next read.
    names.emplace_back(**name);
  }
  // File systems give no fixed order; sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> readDirectoryNames(int fd, const std::string& path) {
  auto reader = DirectoryReader::open(fd, path);
  if (!reader)
    return fail(reader.error());
  return reader->names();
}

Result<bool> directoryIsEmpty(int fd, const std::string& path) {
  auto reader = DirectoryReader::open(fd, path);
  if (!reader)
    return fail(reader.error());
  auto first = reader->next();
  if (!first)
    return fail(first.error());
  return !first->has_value();
}

}  // namespace jux
