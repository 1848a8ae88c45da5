#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "jux_utils/error.h"
#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/stop_request.h"

namespace jux {

// An exclusive kernel lock (flock) on a root directory itself, held for as
// long as the object lives, so that two runs changing the same root take
// turns. Nothing is created for it: the root stays exactly as it was, and a
// process that dies drops the lock with its descriptor. The descriptor is
// close-on-exec, so hooks and builds never inherit it.
class RootLock {
 public:
  // Called once, before blocking, with the pid of the process that holds the
  // lock (0 when it cannot be told).
  using WaitNotice = std::function<void(pid_t holder)>;

  RootLock() = default;
  RootLock(RootLock&&) noexcept = default;
  RootLock& operator=(RootLock&&) noexcept = default;

  // Takes the lock on rootDir, waiting for the current holder. Fails at once
  // when the holder is an ancestor of this process (a hook of the run that
  // holds the root starting another change of it would otherwise wait for
  // ever). A root that does not exist, or is no directory, holds no database
  // to guard: the lock comes back empty and the caller goes on to fail as it
  // would without it.
  static Result<RootLock> acquire(const std::string& rootDir, const WaitNotice& onWait);
  // The same for a root already open (any descriptor of the directory);
  // rootDir names it in messages.
  // The wait ends with the interruption once stop is raised.
  static Result<RootLock> acquire(int rootFd, const std::string& rootDir, const WaitNotice& onWait,
                                  const StopRequest* stop = nullptr);

  bool held() const { return fd_.valid(); }

 private:
  explicit RootLock(Fd fd) : fd_(std::move(fd)) {}

  Fd fd_;
};

// The line telling that a run waits for the holder of the root's lock (pid 0:
// not known), ending in a line break.
std::string rootLockWaitNotice(const std::string& rootDir, pid_t holder);

}  // namespace jux
