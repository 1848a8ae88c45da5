#include "jux_utils/package_utils/sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "jux_utils/package_utils/payload_paths.h"
#include "jux_utils/progress.h"
#include "jux_utils/sys/background_closer.h"
#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"

namespace jux {

namespace {

// Reads only until the first entry: a full listing of a large directory
// would be wasted when one entry already decides. Takes over the descriptor.
Result<bool> directoryIsEmpty(int fd, const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    ::close(fd);
    return fail(systemError("open", path));
  }
  errno = 0;
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      return false;
    errno = 0;
  }
  if (errno != 0)
    return fail(systemError("readdir", path));
  return true;
}

// Where an entry lives: a directory descriptor and the entry's name in it.
// Without a descriptor (AT_FDCWD) the name is the whole path.
struct Place {
  int dirFd;
  const char* name;
};

// The first pass over a files list. Files of one directory sit together in
// the list, so the directory of the last one stays open and the next is
// queried and removed relative to it.
class ListedPathsSweep {
 public:
  ListedPathsSweep(const std::string& rootDir, std::vector<std::string>& symlinks,
                   std::vector<std::string>& keptDirectories)
      : rootDir_(rootDir),
        cleanRoot_(cleanPath(rootDir)),
        symlinks_(symlinks),
        keptDirectories_(keptDirectories) {}

  Status sweep(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
      if (auto swept = sweepEntry(file); !swept)
        return swept;
    }
    return {};
  }

 private:
  Status sweepEntry(const std::string& file) {
    if (!joinPlainName(path_, cleanRoot_, file)) {
      path_ = joinPath(rootDir_, file);
      // A list entry climbing out of the root names nothing this sweep may
      // touch, and one naming the root itself (an empty line) neither.
      if (!isWithin(rootDir_, path_) || path_ == cleanRoot_)
        return {};
    }
    // A recorded directory is most often empty by now or still in use: one
    // removal attempt settles both without a query or a listing.
    if (file.ends_with('/')) {
      if (auto settled = tryRemoveDirectory(); !settled || *settled)
        return settled ? Status() : fail(settled.error());
    }
    return sweepPath(placeOf());
  }

  // True when the attempt settled the entry. Anything unusual (not a
  // directory, a refusal) goes the full way, which reports it in order.
  Result<bool> tryRemoveDirectory() {
    if (::rmdir(path_.c_str()) == 0) {
      forgetDirectory();
      progress("Removing: ", path_);
      return true;
    }
    if (errno == ENOTEMPTY || errno == EEXIST) {
      keptDirectories_.push_back(path_);
      return true;
    }
    return errno == ENOENT;
  }

  Place placeOf() {
    const size_t slash = path_.rfind('/');
    if (slash == std::string::npos || slash == 0)
      return {AT_FDCWD, path_.c_str()};
    const std::string_view dir(path_.data(), slash);
    if (!dirFd_ || dir != dirPath_) {
      forgetDirectory();
      dirPath_.assign(dir);
      const int fd = ::open(dirPath_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      // Whatever keeps the directory from opening, the path-wise queries
      // below meet it too and report it in their own words.
      if (fd < 0) {
        dirPath_.clear();
        return {AT_FDCWD, path_.c_str()};
      }
      dirFd_ = Fd(fd);
    }
    return {dirFd_.get(), path_.c_str() + slash + 1};
  }

  void forgetDirectory() {
    dirFd_.reset();
    dirPath_.clear();
  }

  // Without a final link, lstat already tells what stat would: one query.
  Status sweepPath(Place place) {
    struct stat st {};
    if (::fstatat(place.dirFd, place.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT)
        return {};
      return fail(systemError("lstat", path_));
    }
    if (S_ISLNK(st.st_mode)) {
      symlinks_.push_back(path_);
      return {};
    }
    if (S_ISDIR(st.st_mode))
      return removeIfEmpty(place);
    progress("Removing: ", path_);
    Fd held;
    if (freesStorageWithLastName(st))
      held = Fd(::openat(place.dirFd, place.name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (::unlinkat(place.dirFd, place.name, 0) != 0)
      return fail(systemError("remove", path_));
    closer_.close(std::move(held));
    return {};
  }

  // The line comes first so that a failed removal stays visible.
  Status removeIfEmpty(Place place) {
    const int fd = ::openat(place.dirFd, place.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
      return fail(systemError("open", path_));
    auto empty = directoryIsEmpty(fd, path_);
    if (!empty)
      return fail(empty.error());
    if (!*empty) {
      keptDirectories_.push_back(path_);
      return {};
    }
    progress("Removing: ", path_);
    if (::unlinkat(place.dirFd, place.name, AT_REMOVEDIR) != 0)
      return fail(systemError("remove", path_));
    forgetDirectory();
    return {};
  }

  const std::string& rootDir_;
  const std::string cleanRoot_;
  std::vector<std::string>& symlinks_;
  std::vector<std::string>& keptDirectories_;
  std::string path_;  // the current entry's, reused
  std::string dirPath_;
  Fd dirFd_;
  BackgroundCloser closer_;  // frees the removed files
};

Status removeNonDirectory(const std::string& path) {
  if (::unlink(path.c_str()) != 0)
    return fail(systemError("remove", path));
  return {};
}

// One cycle over the links, last to first; returns how many dangled and went.
Result<int> removeDanglingLinks(const std::vector<std::string>& symlinks) {
  int removals = 0;
  for (auto it = symlinks.rbegin(); it != symlinks.rend(); ++it) {
    const std::string& path = *it;
    if (auto st = lstatPath(path); !st) {
      if (st.error().isNotFound())
        continue;
      return fail(st.error());
    }
    auto resolved = resolvePath(path);
    if (resolved)
      continue;
    if (!resolved.error().isNotFound())
      return fail(resolved.error());
    if (auto removed = removeNonDirectory(path); !removed)
      return fail(removed.error());
    progress("Removing: ", path);
    ++removals;
  }
  return removals;
}

// Second pass: removing one link can leave another dangling, so the cycles
// repeat until one removes nothing. Returns how many links went in all.
Result<int> sweepDanglingLinks(const std::vector<std::string>& symlinks) {
  int total = 0;
  if (symlinks.empty())
    return total;
  for (;;) {
    auto removals = removeDanglingLinks(symlinks);
    if (!removals)
      return fail(removals.error());
    if (*removals == 0)
      return total;
    total += *removals;
  }
}

// Links wait for the second pass, so a listed directory that held nothing of
// its own but links was still in use when the first pass reached it. Once
// those links are gone it is empty, and leaving it would leave a directory
// no record lists any more. The list's order still puts subdirectories first.
Status sweepEmptiedDirectories(const std::vector<std::string>& keptDirectories) {
  for (const std::string& path : keptDirectories) {
    if (::rmdir(path.c_str()) == 0) {
      progress("Removing: ", path);
      continue;
    }
    if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT && errno != ENOTDIR)
      return fail(systemError("remove", path));
  }
  return {};
}

}  // namespace

Status sweepPackageFiles(const std::vector<std::string>& files, const std::string& rootDir) {
  std::vector<std::string> symlinks;
  std::vector<std::string> keptDirectories;
  if (auto swept = ListedPathsSweep(rootDir, symlinks, keptDirectories).sweep(files); !swept)
    return swept;
  auto linksRemoved = sweepDanglingLinks(symlinks);
  if (!linksRemoved)
    return fail(linksRemoved.error());
  if (*linksRemoved == 0)
    return {};
  return sweepEmptiedDirectories(keptDirectories);
}

}  // namespace jux
