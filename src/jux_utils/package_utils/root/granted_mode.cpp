/*
 * Filters a recorded mode: a set-ID bit whose owner or group check fails is cleared, the other
 * bits pass.
 */
#include "jux_utils/package_utils/root/granted_mode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jux {

namespace {

bool hasGroup(int fd, const char* name, gid_t gid) {
  struct stat st {};
  // An empty name stats fd itself; a failed stat counts as no match, so the bit goes.
  const int flags = *name == '\0' ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  return ::fstatat(fd, name, &st, flags) == 0 && st.st_gid == gid;
}

}  // namespace

mode_t grantedMode(const RecordedMode& recorded, int fd, const char* name) {
  mode_t mode = recorded.mode & kModeBits;
  if ((mode & S_ISUID) != 0 && recorded.uid != ::geteuid())
    mode &= ~S_ISUID;
  if ((mode & S_ISGID) != 0 && !hasGroup(fd, name, recorded.gid))
    mode &= ~S_ISGID;
  return mode;
}

}  // namespace jux
