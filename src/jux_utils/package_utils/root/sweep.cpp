#include "jux_utils/package_utils/root/sweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "jux_utils/package_utils/root/database_paths.h"
#include "jux_utils/package_utils/root/payload_paths.h"
#include "jux_utils/progress.h"
#include "jux_utils/sys/background_closer.h"
#include "jux_utils/sys/directory_reader.h"
#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"
#include "jux_utils/try.h"

namespace jux {

namespace {

// A listed path whose directory is gone, is no directory or is a loop of
// links names nothing: nothing of the package can stand there.
bool namesNothing(int error) {
  return error == ENOENT || error == ENOTDIR || error == ELOOP;
}

// An entry of the list as the sweep works with it: relative to the root,
// and as messages show it.
struct Listed {
  std::string rel;
  std::string path;
};

// The first pass over a files list. Files of one directory sit together in
// the list, so the directory of the last one stays open and the next is
// queried and removed relative to it.
class ListedPathsSweep {
 public:
  ListedPathsSweep(const Root& root, const KeptObjects& kept, std::vector<Listed>& symlinks,
                   std::vector<Listed>& keptDirectories)
      : root_(root), kept_(kept), symlinks_(symlinks), keptDirectories_(keptDirectories) {}

  Status sweep(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
      TRY(sweepEntry(file));
    }
    return {};
  }

 private:
  // False for an entry that names nothing the sweep may touch: one
  // climbing out of the root, the root itself (an empty line), or the
  // package database.
  bool place(const std::string& file) {
    if (!joinPlainName(path_, root_.cleanText(), file)) {
      path_ = joinPath(root_.text(), file);
      if (!isWithin(root_.text(), path_))
        return false;
    }
    rel_.assign(root_.relativeOf(path_));
    return !rel_.empty() && !isDatabasePath(rel_);
  }

  Status sweepEntry(const std::string& file) {
    if (!place(file))
      return {};
    size_t nameAt = 0;
    const int dirFd = parent_.of(root_, rel_, nameAt);
    if (dirFd < 0) {
      if (namesNothing(errno))
        return {};
      return fail(root_.errorAt("lstat", path_, errno));
    }
    const char* name = rel_.c_str() + nameAt;
    const bool directoryEntry = file.ends_with('/');
    // A recorded directory is most often empty by now or still in use: one
    // removal attempt settles both without a query or a listing. rmdir
    // never takes a file or a link, which such an entry must leave alone.
    if (directoryEntry && kept_.empty()) {
      if (auto settled = tryRemoveDirectory(dirFd, name); !settled || *settled)
        return settled ? Status() : fail(settled.error());
    }
    return sweepPath(dirFd, name, directoryEntry);
  }

  // True when the attempt settled the entry. Anything unusual (a refusal)
  // goes the full way, which reports it in order.
  Result<bool> tryRemoveDirectory(int dirFd, const char* name) {
    if (::unlinkat(dirFd, name, AT_REMOVEDIR) == 0) {
      report(root_, "Removing: ", path_);
      return true;
    }
    if (errno == ENOTEMPTY || errno == EEXIST) {
      keptDirectories_.push_back({rel_, path_});
      return true;
    }
    return errno == ENOENT || errno == ENOTDIR;
  }

  // Without a final link, lstat already tells what stat would: one query.
  Status sweepPath(int dirFd, const char* name, bool directoryEntry) {
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (namesNothing(errno))
        return {};
      return fail(systemError("lstat", path_));
    }
    if ((directoryEntry && !S_ISDIR(st.st_mode)) || kept_.contains(st))
      return {};
    if (S_ISLNK(st.st_mode)) {
      symlinks_.push_back({rel_, path_});
      return {};
    }
    if (S_ISDIR(st.st_mode))
      return removeIfEmpty(dirFd, name);
    report(root_, "Removing: ", path_);
    Fd held;
    if (freesStorageWithLastName(st))
      held = Fd(::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (::unlinkat(dirFd, name, 0) != 0)
      return fail(systemError("remove", path_));
    closer_.close(std::move(held));
    return {};
  }

  // The line comes first so that a failed removal stays visible.
  Status removeIfEmpty(int dirFd, const char* name) {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
      return fail(systemError("open", path_));
    auto empty = directoryIsEmpty(fd, path_);
    if (!empty)
      return fail(empty.error());
    if (!*empty) {
      keptDirectories_.push_back({rel_, path_});
      return {};
    }
    report(root_, "Removing: ", path_);
    if (::unlinkat(dirFd, name, AT_REMOVEDIR) != 0)
      return fail(systemError("remove", path_));
    return {};
  }

  const Root& root_;
  const KeptObjects& kept_;
  std::vector<Listed>& symlinks_;
  std::vector<Listed>& keptDirectories_;
  std::string path_;  // the current entry's, reused
  std::string rel_;
  ParentDirectory parent_;
  BackgroundCloser closer_;  // frees the removed files
};

// Second pass: the package's own links, last to first, whatever they point
// at; one still needed is not in the list by now (see planSweep). They wait
// for the files, so a link never goes while what it names is still there.
// Returns how many went.
Result<int> removeListedLinks(const Root& root, const std::vector<Listed>& symlinks) {
  int removals = 0;
  ParentDirectory parent;
  for (auto it = symlinks.rbegin(); it != symlinks.rend(); ++it) {
    size_t nameAt = 0;
    const int dirFd = parent.of(root, it->rel, nameAt);
    const char* name = it->rel.c_str() + nameAt;
    struct stat st {};
    if (dirFd < 0 || ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (namesNothing(errno))
        continue;
      return fail(root.errorAt("lstat", it->path, errno));
    }
    if (!S_ISLNK(st.st_mode))
      continue;  // replaced since the first pass: not the listed link any more
    if (::unlinkat(dirFd, name, 0) != 0)
      return fail(systemError("remove", it->path));
    report(root, "Removing: ", it->path);
    ++removals;
  }
  return removals;
}

// Links wait for the second pass, so a listed directory that held nothing of
// its own but links was still in use when the first pass reached it. Once
// those links are gone it is empty, and leaving it would leave a directory
// no record lists any more. The list's order still puts subdirectories first.
Status sweepEmptiedDirectories(const Root& root, const std::vector<Listed>& keptDirectories) {
  ParentDirectory parent;
  for (const Listed& dir : keptDirectories) {
    size_t nameAt = 0;
    const int dirFd = parent.of(root, dir.rel, nameAt);
    if (dirFd >= 0 && ::unlinkat(dirFd, dir.rel.c_str() + nameAt, AT_REMOVEDIR) == 0) {
      report(root, "Removing: ", dir.path);
      continue;
    }
    if (errno != ENOTEMPTY && errno != EEXIST && !namesNothing(errno))
      return fail(root.errorAt("remove", dir.path, errno));
  }
  return {};
}

}  // namespace

Status sweepPackageFiles(const std::vector<std::string>& files, const Root& root,
                         const KeptObjects& kept) {
  std::vector<Listed> symlinks;
  std::vector<Listed> keptDirectories;
  TRY(ListedPathsSweep(root, kept, symlinks, keptDirectories).sweep(files));
  auto linksRemoved = removeListedLinks(root, symlinks);
  if (!linksRemoved)
    return fail(linksRemoved.error());
  if (*linksRemoved == 0)
    return {};
  return sweepEmptiedDirectories(root, keptDirectories);
}

Status sweepPackageFiles(const std::vector<std::string>& files, const std::string& rootDir) {
  const Root root = Root::open(rootDir);
  return sweepPackageFiles(files, root, KeptObjects());
}

}  // namespace jux
