#include "jux_utils/package_utils/database/plain_directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <fstream>

#include "jux_utils/sys/fd.h"

#include "jux_utils/sys/fs.h"

namespace jux {

namespace {

// Where an absolute path lies below the root's, nullopt when it does not
// lie at or below it.
std::optional<std::string> belowRootPath(const std::string& rootPath, const std::string& path) {
  if (path == rootPath)
    return std::string();
  const std::string prefix = rootPath == "/" ? "/" : rootPath + "/";
  if (!path.starts_with(prefix))
    return std::nullopt;
  return path.substr(prefix.size());
}

// A mount point as /proc/self/mountinfo writes it: space, tab, newline and
// backslash as three octal digits after a backslash.
std::string unescapedMountPoint(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        out +=
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

PathsInRoot::PathsInRoot(const Root& root) : rootPath_(pathOfDescriptor(root.fd())) {}

std::optional<std::string> PathsInRoot::of(int fd) const {
  if (!rootPath_)
    return std::nullopt;
  const auto path = pathOfDescriptor(fd);
  if (!path)
    return std::nullopt;
  return belowRootPath(*rootPath_, *path);
}

std::optional<PathTextSet> mountPointsInside(const Root& root) {
  const auto rootPath = pathOfDescriptor(root.fd());
  if (!rootPath)
    return std::nullopt;
  std::ifstream mounts("/proc/self/mountinfo");
  if (!mounts)
    return std::nullopt;
  PathTextSet inside;
  std::string line;
  while (std::getline(mounts, line)) {
    // The fifth field is the mount point.
    size_t start = 0;
    for (int field = 0; field < 4 && start != std::string::npos; ++field) {
      start = line.find(' ', start);
      if (start != std::string::npos)
        ++start;
    }
    if (start == std::string::npos)
      return std::nullopt;
    const size_t end = line.find(' ', start);
    const std::string point = unescapedMountPoint(
        std::string_view(line).substr(start, end == std::string::npos ? end : end - start));
    if (auto rel = belowRootPath(*rootPath, point); rel && !rel->empty())
      inside.insert(std::move(*rel));
  }
  if (mounts.bad())
    return std::nullopt;
  return inside;
}

namespace {

// Whether path is prefix or lies below it.
bool isAtOrBelow(std::string_view path, std::string_view prefix) {
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

bool isDirectoryType(unsigned char type) {
  return type == DT_DIR;
}

// A link, or an entry whose type the file system does not give in its
// listings: only a lookup tells what it leads to.
bool isUnsureType(unsigned char type) {
  return type == DT_LNK || type == DT_UNKNOWN;
}

}  // namespace

PlainDirectories::Reach PlainDirectories::reach(std::string_view dir) {
  if (mounts_ == nullptr)
    return Reach::Unknown;
  // A files list holds a directory's tree together: the next path most
  // often lies below the missing directory the last one met, or in the
  // directory whose listing told the last one.
  if (missing_ && isAtOrBelow(dir, *missing_))
    return Reach::Missing;
  size_t start = 0;
  const size_t lastSlash = dir.rfind('/');
  if (lastParent_ &&
      dir.substr(0, lastSlash == std::string_view::npos ? 0 : lastSlash) == *lastParent_)
    start = lastSlash == std::string_view::npos ? 0 : lastSlash + 1;
  while (start < dir.size()) {
    const size_t slash = dir.find('/', start);
    const size_t end = slash == std::string_view::npos ? dir.size() : slash;
    const std::string_view name = dir.substr(start, end - start);
    // Such a component is no entry of a listing: only a cleaned path is
    // told apart here.
    if (name.empty() || name == "." || name == "..")
      return Reach::Unknown;
    const std::string_view parent = dir.substr(0, start == 0 ? 0 : start - 1);
    if (!lastParent_ || parent != *lastParent_) {
      lastListing_ = listing(parent);
      lastParent_.emplace(parent);
    }
    if (lastListing_ == nullptr)
      return Reach::Unknown;
    const auto found = lastListing_->find(name);
    const std::string_view path = dir.substr(0, end);
    if (found == lastListing_->end() || !isDirectoryType(found->second)) {
      if (found != lastListing_->end() && isUnsureType(found->second))
        return Reach::Unknown;
      missing_.emplace(path);
      return Reach::Missing;
    }
    if (!mounts_->empty() && mounts_->contains(path))
      return Reach::Unknown;
    start = end + 1;
  }
  return Reach::Plain;
}

const PlainDirectories::Listing* PlainDirectories::listing(std::string_view dir) {
  auto found = listings_.find(dir);
  if (found == listings_.end()) {
    found = listings_.emplace(std::string(dir), std::nullopt).first;
    found->second = readListing(dir);
  }
  return found->second ? &*found->second : nullptr;
}

// Read with getdents64 straight into one buffer: a listing then costs its
// open, its reads and its close, and no allocation but its entries'. One
// cut short by an error would tell of entries missing that are there: it
// counts as unread.
std::optional<PlainDirectories::Listing> PlainDirectories::readListing(std::string_view dir) const {
  const Fd fd(root_.openRaw(dir.empty() ? std::string(".") : std::string(dir),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    return std::nullopt;
  alignas(dirent64) char buffer[32768];
  Listing entries;
  for (;;) {
    const ssize_t size = ::getdents64(fd.get(), buffer, sizeof buffer);
    if (size < 0)
      return std::nullopt;
    if (size == 0)
      return entries;
    for (ssize_t at = 0; at < size;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      entries.emplace(entry->d_name, entry->d_type);
      at += entry->d_reclen;
    }
  }
}

}  // namespace jux
