#include "jux_utils/package_utils/install/pending_run.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "jux_utils/package_utils/root/journal.h"
#include "jux_utils/sys/fd.h"

namespace jux {

namespace {

// Whether a run holds the root's lock now. The probe takes the lock shared
// and lets it go at once; a run that comes to lock the root meanwhile waits
// that long.
bool lockedByARun(const Root& root) {
  Fd dir(root.openRaw("", O_RDONLY | O_DIRECTORY));
  if (!dir)
    return false;
  return ::flock(dir.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace

std::optional<PendingRun> pendingInterruptedRun(const Root& root) {
  if (!root.exists() || !root.exists(kJournalPath))
    return std::nullopt;
  if (lockedByARun(root))
    return std::nullopt;
  PendingRun pending;
  // A journal that cannot be read is still there to finish.
  if (auto read = readJournal(root); read && *read) {
    pending.package = (*read)->package;
    pending.removal = (*read)->removal;
  } else if (read) {
    return std::nullopt;  // gone meanwhile
  }
  return pending;
}

}  // namespace jux
