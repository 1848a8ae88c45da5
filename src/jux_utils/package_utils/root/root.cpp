/*
 * Opens the root directory once and resolves relative paths from its descriptor. Root::open()
 * keeps either the descriptor or the errno of the failure, and openRaw(), on which the other
 * lookups rest, hands that errno out again. ParentDirectory remembers one directory between calls,
 * so that an entry can be reached by its last name without being followed itself.
 */
#include "jux_utils/package_utils/root/root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/in_root.h"
#include "jux_utils/sys/paths.h"

namespace jux {

Root::Root(std::string text, Fd fd, int openError)
    : text_(std::move(text)), clean_(cleanPath(text_)), fd_(std::move(fd)), openError_(openError) {}

Root Root::open(const std::string& rootDir) {
  // The root itself is the caller's choice: a link naming it is followed.
  Fd fd(::open(rootDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Saved at once, before a later call can overwrite errno.
  const int openError = fd ? 0 : errno;
  return Root(rootDir, std::move(fd), openError);
}

std::string Root::pathOf(std::string_view rel) const {
  return joinPath(text_, rel);
}

std::string_view Root::relativeOf(std::string_view path) const {
  if (path == clean_)
    return {};
  if (clean_ == ".")
    return path;
  if (clean_ == "/")
    return path.substr(1);
  // The path must lie inside the root, which is not checked: with the root "/mnt/root" (9
  // characters), "/mnt/root/usr/bin" is cut at 10 and gives "usr/bin".
  return path.substr(clean_.size() + 1);
}

bool Root::isLive() const {
  struct stat root {};
  struct stat system {};
  if (!fd_ || ::fstat(fd_.get(), &root) != 0 || ::stat("/", &system) != 0)
    return false;
  // Device and inode together identify a directory, so another spelling of "/" or a link to it
  // counts too.
  return root.st_dev == system.st_dev && root.st_ino == system.st_ino;
}

Status Root::lock(const RootLock::WaitNotice& onWait) {
  if (!fd_)
    return {};  // nothing to guard; what follows fails as it would without it
  auto lock = RootLock::acquire(fd_.get(), text_, onWait, stop_);
  if (!lock)
    return fail(lock.error());
  lock_ = std::move(*lock);
  return {};
}

int Root::openRaw(const std::string& rel, int flags, mode_t mode) const {
  if (!fd_) {
    errno = openError_;
    return -1;
  }
  return openInRoot(fd_.get(), rel.c_str(), flags, mode);
}

Result<Fd> Root::open(const std::string& rel, int flags, std::string_view op) const {
  const int fd = openRaw(rel, flags);
  if (fd < 0)
    return fail(error(op, rel, errno));
  return Fd(fd);
}

Result<Fd> Root::openDirectory(const std::string& rel) const {
  return open(rel, O_PATH | O_DIRECTORY);
}

bool Root::exists(const std::string& rel) const {
  return Fd(openRaw(rel, O_PATH)).valid();
}

Error Root::error(std::string_view op, std::string_view rel, int code) const {
  return errorAt(op, pathOf(rel), code);
}

Error Root::errorAt(std::string_view op, std::string_view path, int code) const {
  if (code == ENOSYS)
    return Error(std::string(op) + " " + std::string(path) + ": " + kNoOpenat2Reason, code);
  return systemError(op, path, code);
}

int Root::unlinkEntry(const std::string& rel, int flags) const {
  ParentDirectory parent;
  size_t nameAt = 0;
  const int dirFd = parent.of(*this, rel, nameAt);
  if (dirFd < 0 || ::unlinkat(dirFd, rel.c_str() + nameAt, flags) != 0)
    return errno;
  return 0;
}

Status Root::makeDirectories(const std::string& rel, mode_t mode) const {
  if (Fd(openRaw(rel, O_PATH | O_DIRECTORY)))
    return {};
  // Each level is made in the directory the one before resolved to.
  Fd parent(openRaw("", O_PATH | O_DIRECTORY));
  if (!parent)
    return fail(error("open", "", errno));
  for (size_t start = 0; start < rel.size();) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos)
      end = rel.size();
    const std::string name = rel.substr(start, end - start);
    const std::string upTo = rel.substr(0, end);
    // EEXIST does not tell what stands there; the open below decides, taking a directory or a link
    // to one and failing for a file.
    if (::mkdirat(parent.get(), name.c_str(), mode) != 0 && errno != EEXIST)
      return fail(error("mkdir", upTo, errno));
    // Opened by its whole path from the root, not from parent, so that a link at this level is
    // resolved against the root.
    Fd next(openRaw(upTo, O_PATH | O_DIRECTORY));
    if (!next)
      return fail(error("mkdir", upTo, errno));
    parent = std::move(next);
    // For "usr/lib" the first round ends at 3 and makes "usr", the second starts at 4 and makes
    // "lib"; start is then 8, past the size of 7.
    start = end + 1;
  }
  return {};
}

RelativeParts splitRelative(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos)
    return {{}, 0};
  // "usr/bin/ls" has its last slash at 7: dir is "usr/bin", nameAt is 8. dir points into rel and
  // lives no longer than it.
  return {rel.substr(0, slash), slash + 1};
}

int ParentDirectory::of(const Root& root, const std::string& rel, size_t& nameAt) {
  const RelativeParts parts = splitRelative(rel);
  nameAt = parts.nameAt;
  if (parts.dir.empty()) {
    if (root.exists())
      return root.fd();
    return root.openRaw("", O_PATH);  // fails with the root's own reason
  }
  if (fd_ && dir_ == parts.dir)
    return fd_.get();
  forget();
  dir_.assign(parts.dir);
  const int fd = root.openRaw(dir_, O_PATH | O_DIRECTORY);
  if (fd < 0) {
    // Cleared so that dir_ never names a directory that is not open.
    dir_.clear();
    return -1;
  }
  fd_ = Fd(fd);
  ++opened_;
  // The descriptor stays owned here: the caller must not close it, and it ends with forget() or an
  // entry in another directory.
  return fd;
}

void ParentDirectory::forget() {
  fd_.reset();
  dir_.clear();
}

}  // namespace jux
