#include "jux_utils/package_utils/sweep.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "jux_utils/progress.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"

namespace jux {

namespace {

// Reads only until the first entry: a full listing of a large directory
// would be wasted when one entry already decides.
Result<bool> directoryIsEmpty(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir)
    return fail(systemError("open", path));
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

Status removeDirectory(const std::string& path) {
  if (::rmdir(path.c_str()) != 0)
    return fail(systemError("remove", path));
  return {};
}

Status removeNonDirectory(const std::string& path) {
  if (::unlink(path.c_str()) != 0)
    return fail(systemError("remove", path));
  return {};
}

// A listed directory goes only when nothing is left in it; anything else goes
// at once. The line comes first so that a failed removal stays visible.
Status removeEntry(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    auto empty = directoryIsEmpty(path);
    if (!empty)
      return fail(empty.error());
    if (!*empty)
      return {};
    progress("Removing: ", path);
    return removeDirectory(path);
  }
  progress("Removing: ", path);
  return removeNonDirectory(path);
}

// First pass: everything but symbolic links, which are collected for later.
Status sweepListedPaths(const std::vector<std::string>& files, const std::string& rootDir,
                        std::vector<std::string>& symlinks) {
  for (const std::string& file : files) {
    std::string path = joinPath(rootDir, file);
    // A list entry climbing out of the root names nothing this sweep may touch.
    if (!isWithin(rootDir, path))
      continue;
    // Without a final link, lstat already tells what stat would: one query.
    auto st = lstatPath(path);
    if (!st) {
      if (st.error().isNotFound())
        continue;
      return fail(st.error());
    }
    if (S_ISLNK(st->st_mode)) {
      symlinks.push_back(std::move(path));
      continue;
    }
    if (auto removed = removeEntry(path, *st); !removed)
      return removed;
  }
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
// repeat until one removes nothing.
Status sweepDanglingLinks(const std::vector<std::string>& symlinks) {
  if (symlinks.empty())
    return {};
  for (;;) {
    auto removals = removeDanglingLinks(symlinks);
    if (!removals)
      return fail(removals.error());
    if (*removals == 0)
      return {};
  }
}

}  // namespace

Status sweepPackageFiles(const std::vector<std::string>& files, const std::string& rootDir) {
  std::vector<std::string> symlinks;
  if (auto swept = sweepListedPaths(files, rootDir, symlinks); !swept)
    return swept;
  return sweepDanglingLinks(symlinks);
}

}  // namespace jux
