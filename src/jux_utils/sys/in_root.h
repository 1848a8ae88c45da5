#pragma once

#include <sys/types.h>

namespace jux {

// Opens path below the directory rootFd as if rootFd were "/": every
// symbolic link met on the way, absolute or climbing with "..", is resolved
// inside it, and no /proc magic link is followed, so nothing outside can be
// reached. A leading "/" and the empty path both name the root itself.
// extraResolve adds RESOLVE_* flags (RESOLVE_NO_SYMLINKS, say). Returns the
// descriptor, or -1 with errno set; ENOSYS means the kernel has no openat2,
// and nothing falls back to resolving outside the root.
int openInRoot(int rootFd, const char* path, int flags, mode_t mode = 0,
               unsigned long long extraResolve = 0);

// Opens path below the directory dirFd with no symbolic link allowed
// anywhere on the way and no step above dirFd: what the database reads of its
// own records is never anything a link points to. -1 with errno set (ELOOP
// for a link) on failure.
int openBeneathWithoutLinks(int dirFd, const char* path, int flags);

// The text an error adds when the kernel cannot resolve inside a root.
inline constexpr const char* kNoOpenat2Reason =
    "this kernel has no openat2 (Linux 5.6 or later is needed to resolve paths inside the root)";

}  // namespace jux
