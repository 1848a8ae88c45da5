#include "jux_utils/package_utils/database/plain_directories.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>

namespace jux {

namespace {

// The path of an open file as the kernel names it.
std::optional<std::string> pathOfDescriptor(int fd) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer || buffer[0] != '/')
    return std::nullopt;
  return std::string(buffer, static_cast<size_t>(length));
}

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

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::optional<std::string> pathInRoot(const Root& root, int fd) {
  const auto rootPath = pathOfDescriptor(root.fd());
  const auto path = pathOfDescriptor(fd);
  if (!rootPath || !path)
    return std::nullopt;
  return belowRootPath(*rootPath, *path);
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

PlainDirectories::Reach PlainDirectories::reach(std::string_view dir) {
  if (mounts_ == nullptr)
    return Reach::Unknown;
  size_t start = 0;
  while (start < dir.size()) {
    const size_t slash = dir.find('/', start);
    const size_t end = slash == std::string_view::npos ? dir.size() : slash;
    const std::string_view name = dir.substr(start, end - start);
    // Such a component is no entry of a listing: only a cleaned path is
    // told apart here.
    if (name.empty() || name == "." || name == "..")
      return Reach::Unknown;
    const Listing* entries = listing(dir.substr(0, start == 0 ? 0 : start - 1));
    if (entries == nullptr)
      return Reach::Unknown;
    const auto found = entries->find(name);
    if (found == entries->end())
      return Reach::Missing;
    const unsigned char type = found->second;
    if (type != DT_DIR)
      return type == DT_LNK || type == DT_UNKNOWN ? Reach::Unknown : Reach::Missing;
    const std::string_view path = dir.substr(0, end);
    if (mounts_->contains(path))
      return Reach::Unknown;
    start = end + 1;
  }
  return Reach::Plain;
}

const PlainDirectories::Listing* PlainDirectories::listing(std::string_view dir) {
  auto found = listings_.find(dir);
  if (found == listings_.end()) {
    found = listings_.emplace(std::string(dir), std::nullopt).first;
    const int fd = root_.openRaw(dir.empty() ? std::string(".") : std::string(dir),
                                 O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::unique_ptr<DIR, CloseDir> stream(fd < 0 ? nullptr : ::fdopendir(fd));
    if (fd >= 0 && !stream)
      ::close(fd);
    if (stream) {
      // A listing cut short by an error would tell of entries missing
      // that are there: it counts as unread.
      Listing entries;
      errno = 0;
      while (const dirent* entry = ::readdir(stream.get()))
        entries.emplace(entry->d_name, entry->d_type);
      if (errno == 0)
        found->second = std::move(entries);
    }
  }
  return found->second ? &*found->second : nullptr;
}

}  // namespace jux
