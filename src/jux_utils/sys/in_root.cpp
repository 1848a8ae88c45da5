#include "jux_utils/sys/in_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace jux {

namespace {

// openat2 may fail with EAGAIN when a rename anywhere on the system raced
// with a lookup of ".."; the kernel asks the caller to try again. Under a
// storm of renames (another installation, say) a few tries are not enough.
constexpr int kMaxAttempts = 1000;

int openWith(int dirFd, const char* path, int flags, mode_t mode, unsigned long long resolve) {
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  // The kernel refuses a mode without O_CREAT or O_TMPFILE.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE)
    how.mode = mode;
  how.resolve = resolve;
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
    if (fd >= 0)
      return static_cast<int>(fd);
    if (errno != EAGAIN || attempt + 1 == kMaxAttempts)
      return -1;
  }
}

}  // namespace

int openInRoot(int rootFd, const char* path, int flags, mode_t mode,
               unsigned long long extraResolve) {
  while (*path == '/')
    ++path;
  if (*path == '\0')
    path = ".";
  return openWith(rootFd, path, flags, mode,
                  RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS | extraResolve);
}

int openBeneathWithoutLinks(int dirFd, const char* path, int flags) {
  return openWith(dirFd, path, flags, 0, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
}

}  // namespace jux
