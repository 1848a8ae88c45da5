#pragma once

#include <sys/types.h>

namespace jux {

// The permission bits, set-user-ID, set-group-ID and sticky bits of a mode.
inline constexpr mode_t kModeBits = 07777;

// The mode and owner an entry of a payload (an archive member, a file of a
// build's output) was recorded with.
struct RecordedMode {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The mode a laid-down entry gets. Owners are never applied: what the run
// makes belongs to the running user and its group. So a set-ID bit is given
// only where that owner is the recorded one, or a program meant to run as
// its recorded owner (uid 1000, a games group) would run as root:
//  - set-user-ID when the recorded uid is the running user;
//  - set-group-ID when the recorded gid is the group the entry got;
// every other bit as recorded, sticky included. The entry is the one open
// at fd, or with a name, the one of that name in the directory fd; its
// group is looked up only when a set-group-ID bit is recorded.
mode_t grantedMode(const RecordedMode& recorded, int fd, const char* name = "");

}  // namespace jux
