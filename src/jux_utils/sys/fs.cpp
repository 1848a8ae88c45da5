/*
 * Wraps the system's file calls so that a failure comes back as an Error naming the operation, the
 * path and the errno text, instead of a bare -1. The path-based functions mostly sit on a few
 * shared ones: reads go through readAll, writes through writeAll, and tree removal through
 * removeTreeAt. Functions that take a descriptor or a directory descriptor use their path argument
 * for messages only. No state is kept between calls except errno, which must be turned into an
 * Error before another call can change it.
 */
#include "jux_utils/sys/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "jux_utils/sys/directory_reader.h"
#include "jux_utils/try.h"

namespace jux {

// The code is kept beside the text, so callers can test for a particular errno, as removeIfExists
// does for a missing path.
Error systemError(std::string_view op, std::string_view path, int code) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += std::strerror(code);
  return Error(std::move(message), code);
}

// Reads errno at the time of the call. After a further system call, use the form above with a
// saved code, as removePath does.
Error systemError(std::string_view op, std::string_view path) {
  return systemError(op, path, errno);
}

Result<struct stat> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return fail(systemError("stat", path));
  return st;
}

Result<struct stat> lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return fail(systemError("lstat", path));
  return st;
}

// Follows symbolic links, so a dangling link counts as absent, as does a path that stat cannot
// reach for any other reason.
bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<Fd> openRead(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail(systemError("open", path));
  return Fd(fd);
}

// Empties an existing file in place. The mode, reduced by the umask, matters only when the file is
// new.
Result<Fd> createFile(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0)
    return fail(systemError("open", path));
  return Fd(fd);
}

Result<std::string> readFile(const std::string& path) {
  auto fd = openRead(path);
  if (!fd)
    return fail(fd.error());
  return readAll(fd->get(), path);
}

// Reads from the descriptor's current offset to the end and leaves it open for its owner.
Result<std::string> readAll(int fd, const std::string& path) {
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(systemError("read", path));
    }
    if (n == 0)
      break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return content;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return fail(systemError("write", path));
    }
    // A write may take only part of the data: if 4 of 10 bytes went out, the next round offers the
    // remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Gives the name a new inode rather than rewriting the old one, so other hard links and open
// descriptors keep the old content. A symbolic link at the name is itself removed; its target is
// untouched.
Status replaceFileAt(int dirFd, const char* name, std::string_view content, mode_t mode,
                     const std::string& path) {
  if (::unlinkat(dirFd, name, 0) != 0 && errno != ENOENT)
    return fail(systemError("remove", path));
  // O_EXCL makes this fail if something took the name again after the unlink, instead of writing
  // into it.
  Fd fd(::openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd)
    return fail(systemError("open", path));
  TRY(writeAll(fd.get(), content, path));
  // Closed by hand because some file systems report a failed write only here, and Fd's destructor
  // would drop that result.
  if (fd.close() != 0)
    return fail(systemError("close", path));
  return {};
}

// Unlike replaceFileAt, keeps an existing file's inode and mode, and writes through a symbolic
// link.
Status writeFile(const std::string& path, std::string_view content, mode_t mode) {
  auto fd = createFile(path, mode);
  if (!fd)
    return fail(fd.error());
  TRY(writeAll(fd->get(), content, path));
  if (fd->close() != 0)
    return fail(systemError("close", path));
  return {};
}

Status removePath(const std::string& path) {
  if (::unlink(path.c_str()) == 0)
    return {};
  int unlinkError = errno;
  // Linux answers EISDIR when unlink meets a directory, POSIX names EPERM. EPERM can also concern
  // a plain file, for which rmdir then says ENOTDIR and unlink's error is reported.
  if (unlinkError == EISDIR || unlinkError == EPERM) {
    if (::rmdir(path.c_str()) == 0)
      return {};
    int rmdirError = errno;
    // rmdir's reason explains more for a directory; unlink's for anything else.
    if (rmdirError != ENOTDIR)
      return fail(systemError("remove", path, rmdirError));
  }
  return fail(systemError("remove", path, unlinkError));
}

Status removeIfExists(const std::string& path) {
  auto removed = removePath(path);
  if (!removed && removed.error().isNotFound())
    return {};
  return removed;
}

// Depth first, with each lookup relative to the parent's open descriptor. A symbolic link goes in
// the first unlinkat and is never entered; a name already gone counts as removed. One directory
// stays open per level of depth.
Status removeTreeAt(int parentFd, const char* name, const std::string& path) {
  if (::unlinkat(parentFd, name, 0) == 0)
    return {};
  int unlinkError = errno;
  if (unlinkError == ENOENT)
    return {};
  if (unlinkError != EISDIR && unlinkError != EPERM) {
    return fail(systemError("remove", path, unlinkError));
  }
  // O_NOFOLLOW keeps the descent inside the tree should the name have become a symbolic link since
  // the unlinkat.
  int dirFd = ::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0)
    return fail(systemError("open", path));
  auto dir = DirectoryReader::open(dirFd, path);
  if (!dir)
    return fail(dir.error());
  // The names are read whole before any goes: removing entries while
  // reading the directory could make it skip some.
  auto names = dir->names();
  if (!names)
    return fail(names.error());
  for (const std::string& child : *names) {
    TRY(removeTreeAt(dir->fd(), child.c_str(), path + "/" + child));
  }
  if (::unlinkat(parentFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return fail(systemError("remove", path));
  }
  return {};
}

Status removeAll(const std::string& path) {
  return removeTreeAt(AT_FDCWD, path.c_str(), path);
}

Status makeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0)
    return fail(systemError("mkdir", path));
  return {};
}

Status makeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return {};
    return fail(systemError("mkdir", path, ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  // Steps back over repeated slashes: for "/a//b" slash moves from 3 to 2, so the parent is "/a".
  while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/')
    --slash;
  if (slash != std::string::npos && slash > 0) {
    TRY(makeDirs(path.substr(0, slash), mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int code = errno;
    // Someone else may have made the directory meanwhile. A trailing slash also ends here: for
    // "/a/b/" the recursion has already made "/a/b".
    if (code == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return {};
    return fail(systemError("mkdir", path, code));
  }
  return {};
}

Result<std::vector<std::string>> listDir(const std::string& path) {
  return listDirAt(AT_FDCWD, path.c_str(), path);
}

Result<std::vector<std::string>> listDirAt(int dirFd, const char* name, const std::string& path) {
  const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return fail(systemError("open", path));
  return readDirectoryNames(fd, path);
}

// The target is stored as given and need not exist.
Status makeSymlink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) {
    return fail(systemError("symlink", target + " " + path));
  }
  return {};
}

Status makeHardLink(const std::string& target, const std::string& path) {
  if (::link(target.c_str(), path.c_str()) != 0) {
    return fail(systemError("link", target + " " + path));
  }
  return {};
}

Result<std::string> readLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0)
      return fail(systemError("readlink", path));
    // readlink cuts silently, so a full buffer may hold only part of the target. A target of
    // exactly 256 bytes is read again with 512.
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

Status changeMode(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0)
    return fail(systemError("chmod", path));
  return {};
}

Result<std::string> resolvePath(const std::string& path) {
  // Given a null buffer, realpath allocates the result, hence the free.
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), std::free);
  if (!resolved)
    return fail(systemError("realpath", path));
  return std::string(resolved.get());
}

Result<std::string> currentDirectory() {
  std::unique_ptr<char, void (*)(void*)> cwd(::getcwd(nullptr, 0), std::free);
  if (!cwd)
    return fail(systemError("getwd", "."));
  return std::string(cwd.get());
}

std::optional<std::string> pathOfDescriptor(int fd) {
  char buffer[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  // Pipes and sockets have link texts such as "pipe:[123]", which are not paths; a full buffer may
  // mean a cut one.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer || buffer[0] != '/')
    return std::nullopt;
  return std::string(buffer, static_cast<size_t>(length));
}

}  // namespace jux
