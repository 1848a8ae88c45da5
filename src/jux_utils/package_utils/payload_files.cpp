#include "jux_utils/package_utils/payload_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "jux_utils/sys/fs.h"

namespace jux {

namespace {

constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
constexpr mode_t kOwnerOnly = 0600;

struct Split {
  std::string_view dir;
  size_t nameAt;
};

// The directory part and where the last component starts. Paths here are
// cleaned: no trailing "/", no empty components.
Split splitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return {".", 0};
  if (slash == 0)
    return {"/", 1};
  return {std::string_view(path).substr(0, slash), slash + 1};
}

// Something stands at the path. A file or a link there is replaced by the
// rename; only a directory has to go first, and only when it is empty.
// Returns a descriptor of the file the rename will replace, where holding
// one pays.
Result<Fd> clearDirectoryAt(int dirFd, const std::string& path, size_t nameAt) {
  const char* name = path.c_str() + nameAt;
  struct stat st {};
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT)
      return Fd();
    if (auto removed = removeIfExists(path); !removed)
      return fail(removed.error());
    return Fd();
  }
  if (S_ISDIR(st.st_mode) && ::unlinkat(dirFd, name, AT_REMOVEDIR) != 0)
    return fail(systemError("remove", path));
  if (!freesStorageWithLastName(st))
    return Fd();
  // Without the descriptor the rename frees the file itself: nothing lost.
  return Fd(::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

void PayloadFiles::forgetDirectory() {
  dirFd_.reset();
  dirPath_.clear();
}

std::optional<Fd> PayloadFiles::createNew(const std::string& path) {
  const Split split = splitPath(path);
  if (split.nameAt >= path.size() || path.size() - split.nameAt > NAME_MAX ||
      path.size() >= PATH_MAX) {
    return std::nullopt;
  }
  if (!dirFd_ || dirPath_ != split.dir) {
    forgetDirectory();
    dirPath_.assign(split.dir);
    dirFd_ = Fd(::open(dirPath_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd_) {
      dirPath_.clear();
      return std::nullopt;
    }
  }
  Fd fd(::openat(dirFd_.get(), path.c_str() + split.nameAt, kNewFileFlags, kOwnerOnly));
  if (!fd)
    return std::nullopt;
  return fd;
}

Status PayloadFiles::clear(const std::string& path) {
  forgetDirectory();
  Fd held(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (auto removed = removeIfExists(path); !removed)
    return removed;
  closer_.close(std::move(held));
  return {};
}

// A failure to open the directory is one the removal of the path would have
// met as well (a parent that is not a directory, say), so the removal reports
// it in its own words; a missing parent only fails the create.
Result<Result<int>> PayloadFiles::openDirectory(std::string_view dir, const std::string& path) {
  if (dirFd_ && dirPath_ == dir)
    return Result<int>(dirFd_.get());
  forgetDirectory();
  dirPath_.assign(dir);
  int fd = ::open(dirPath_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    dirFd_ = Fd(fd);
    return Result<int>(fd);
  }
  const int code = errno;
  dirPath_.clear();
  if (code == ENOENT)
    return Result<int>(fail(systemError("open", path, code)));
  if (auto removed = removeIfExists(path); !removed)
    return fail(removed.error());
  return Result<int>(fail(systemError("open", path, code)));
}

Result<Result<StagedFile>> PayloadFiles::create(const std::string& path) {
  const Split split = splitPath(path);
  // The root itself, or a name no directory or lookup can hold: the plain
  // removal tells why nothing can take its place.
  if (split.nameAt >= path.size() || path.size() - split.nameAt > NAME_MAX ||
      path.size() >= PATH_MAX) {
    if (auto removed = removeIfExists(path); !removed)
      return fail(removed.error());
  }
  auto dirFd = openDirectory(split.dir, path);
  if (!dirFd)
    return fail(dirFd.error());
  if (!*dirFd)
    return Result<StagedFile>(fail(dirFd->error()));
  // Most paths are new: the exclusive create succeeds and nothing needs a look.
  if (auto fresh = StagedFile::createInPlace(**dirFd, path, split.nameAt))
    return Result<StagedFile>(std::move(*fresh));
  auto replaced = clearDirectoryAt(**dirFd, path, split.nameAt);
  if (!replaced)
    return fail(replaced.error());
  auto staged = StagedFile::createBeside(**dirFd, names_, path, split.nameAt);
  if (staged)
    staged->holdReplaced(std::move(*replaced), closer_);
  return staged;
}

}  // namespace jux
