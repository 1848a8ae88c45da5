#pragma once

#include <sys/types.h>

#include "jux_utils/error.h"
#include "jux_utils/sys/fd.h"

namespace jux {

// What a child needs to start, prepared before any process is made: the
// processes made from here on only make system calls with it.
struct ChildLaunch {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // Descriptors for standard input, output and error, or -1 for the
  // process's own.
  int streams[3] = {-1, -1, -1};
  int workDirFd = -1;             // over workDir when set
  const char* workDir = nullptr;  // nullptr or "": the current directory
};

// A program started below a keeper: a copy of this process that starts
// the program, is the subreaper of everything the program starts, and ends
// all of it, whether it kept the program's process group or left it
// (setsid), once the program has ended, and also as soon as this process
// dies, SIGKILL included (the keeper is told by the kernel). The keeper
// holds copies of this process's descriptors until it has reaped the last
// of them, so a lock this process holds outlasts whatever the program left.
struct ContainedChild {
  pid_t pid = -1;  // the keeper, leader of the program's process group
  Fd report;       // where the keeper tells how the program ended
};

// Starts the program below a keeper. An error is the program's own failure
// to start ("fork/exec PROGRAM: ...").
Result<ContainedChild> startContained(const ChildLaunch& launch);

// How the program ended, given the keeper's wait status: the program's own
// status when the keeper could say, else the keeper's (killed before the
// program ended).
int containedStatus(ContainedChild& child, int keeperStatus);

}  // namespace jux
