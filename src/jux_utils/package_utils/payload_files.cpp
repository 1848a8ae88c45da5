#include "jux_utils/package_utils/payload_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "jux_utils/progress.h"
#include "jux_utils/sys/fs.h"

namespace jux {

namespace {

constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
constexpr mode_t kOwnerOnly = 0600;
constexpr mode_t kDirMode = 0755;

// Where the last component of the message path starts: the same text ends
// both the relative path and the message path.
size_t nameInPath(const std::string& rel, size_t relNameAt, const std::string& path) {
  return path.size() - (rel.size() - relNameAt);
}

// No directory or lookup can hold the name: the removal that makes way for
// it tells why, before anything is looked up.
bool tooLong(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  const size_t name = slash == std::string::npos ? rel.size() : rel.size() - slash - 1;
  return name > NAME_MAX || rel.size() >= PATH_MAX;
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
    return fail(systemError("remove", path));
  }
  if (S_ISDIR(st.st_mode) && ::unlinkat(dirFd, name, AT_REMOVEDIR) != 0)
    return fail(systemError("remove", path));
  if (!freesStorageWithLastName(st))
    return Fd();
  // Without the descriptor the rename frees the file itself: nothing lost.
  return Fd(::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
}

// Removes a file, a link or an empty directory, in the words of the call
// that explains best: rmdir's for a directory, unlink's for anything else.
int removeEntryAt(int dirFd, const char* name) {
  if (::unlinkat(dirFd, name, 0) == 0)
    return 0;
  const int unlinkError = errno;
  if (unlinkError == EISDIR || unlinkError == EPERM) {
    if (::unlinkat(dirFd, name, AT_REMOVEDIR) == 0)
      return 0;
    if (errno != ENOTDIR)
      return errno;
  }
  return unlinkError;
}

}  // namespace

Error nonDirectoryInTheWay(const std::string& path) {
  return Error("mkdir " + path + ": a non-directory stands there", EEXIST);
}

void PayloadFiles::forgetDirectory() {
  parent_.forget();
}

std::optional<Fd> PayloadFiles::createNew(const std::string& rel, const std::string&) {
  if (tooLong(rel))
    return std::nullopt;
  size_t nameAt = 0;
  const int dirFd = parent_.of(root_, rel, nameAt);
  if (dirFd < 0)
    return std::nullopt;
  Fd fd(::openat(dirFd, rel.c_str() + nameAt, kNewFileFlags, kOwnerOnly));
  if (!fd)
    return std::nullopt;
  return fd;
}

Status PayloadFiles::clear(const std::string& rel, const std::string& path) {
  if (tooLong(rel))
    return fail(systemError("remove", path, ENAMETOOLONG));
  size_t nameAt = 0;
  const int dirFd = parent_.of(root_, rel, nameAt);
  if (dirFd < 0) {
    if (errno == ENOENT)
      return {};
    return fail(root_.errorAt("remove", path, errno));
  }
  const char* name = rel.c_str() + nameAt;
  Fd held(::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (const int code = removeEntryAt(dirFd, name); code != 0 && code != ENOENT)
    return fail(systemError("remove", path, code));
  forgetDirectory();
  closer_.close(std::move(held));
  return {};
}

Status PayloadFiles::makeSymlink(const std::string& target, const std::string& rel,
                                 const std::string& path) {
  size_t nameAt = 0;
  const int dirFd = parent_.of(root_, rel, nameAt);
  if (dirFd < 0 || ::symlinkat(target.c_str(), dirFd, rel.c_str() + nameAt) != 0)
    return fail(root_.errorAt("symlink", target + " " + path, errno));
  return {};
}

Status PayloadFiles::makeHardLink(const std::string& targetRel, const std::string& targetPath,
                                  const std::string& rel, const std::string& path) {
  const std::string both = targetPath + " " + path;
  ParentDirectory targetParent;
  size_t targetNameAt = 0;
  const int targetDir = targetParent.of(root_, targetRel, targetNameAt);
  if (targetDir < 0)
    return fail(root_.errorAt("link", both, errno));
  size_t nameAt = 0;
  const int dirFd = parent_.of(root_, rel, nameAt);
  if (dirFd < 0 ||
      ::linkat(targetDir, targetRel.c_str() + targetNameAt, dirFd, rel.c_str() + nameAt, 0) != 0)
    return fail(root_.errorAt("link", both, errno));
  return {};
}

Status PayloadFiles::makeDirectory(const std::string& rel, const std::string& path) {
  size_t nameAt = 0;
  const int dirFd = parent_.of(root_, rel, nameAt);
  if (dirFd < 0)
    return fail(root_.errorAt("mkdir", path, errno));
  if (::mkdirat(dirFd, rel.c_str() + nameAt, kDirMode) == 0) {
    progress("Creating Directory: ", path);
    return {};
  }
  if (errno != EEXIST)
    return fail(systemError("mkdir", path));
  if (!Fd(root_.openRaw(rel, O_PATH | O_DIRECTORY)))
    return fail(nonDirectoryInTheWay(path));
  return {};
}

// A failure to open the directory is one the removal of the path would have
// met as well (a parent that is not a directory, say), so it is reported in
// the removal's words; a missing parent only fails the create.
Result<Result<int>> PayloadFiles::openDirectory(const std::string& rel, const std::string& path,
                                                size_t& nameAt) {
  const int fd = parent_.of(root_, rel, nameAt);
  if (fd >= 0)
    return Result<int>(fd);
  const int code = errno;
  if (code == ENOENT)
    return Result<int>(fail(systemError("open", path, code)));
  return fail(root_.errorAt("remove", path, code));
}

Result<Result<StagedFile>> PayloadFiles::create(const std::string& rel, const std::string& path) {
  if (tooLong(rel))
    return fail(systemError("remove", path, ENAMETOOLONG));
  size_t relNameAt = 0;
  auto dirFd = openDirectory(rel, path, relNameAt);
  if (!dirFd)
    return fail(dirFd.error());
  if (!*dirFd)
    return Result<StagedFile>(fail(dirFd->error()));
  const size_t nameAt = nameInPath(rel, relNameAt, path);
  // Most paths are new: the exclusive create succeeds and nothing needs a look.
  if (auto fresh = StagedFile::createInPlace(**dirFd, path, nameAt))
    return Result<StagedFile>(std::move(*fresh));
  auto replaced = clearDirectoryAt(**dirFd, path, nameAt);
  if (!replaced)
    return fail(replaced.error());
  auto staged = StagedFile::createBeside(**dirFd, names_, path, nameAt);
  if (staged)
    staged->holdReplaced(std::move(*replaced), closer_);
  return staged;
}

}  // namespace jux
