#pragma once

#include <sys/types.h>

#include <optional>

#include "jux_utils/error.h"
#include "jux_utils/sys/fd.h"

namespace jux {

// What a child needs to start, prepared before any process is made: the
// child itself only makes system calls with it.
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

// A program started as the second process of a PID namespace of its own.
// The namespace's first process only waits for it and reaps what it leaves:
// once the program has ended, the first process ends too, and the kernel
// kills whatever is still running in the namespace, whether it kept the
// process group or left it (setsid). The first process is killed when this
// process dies, SIGKILL included, so that nothing started here outlives it.
struct ContainedChild {
  pid_t pid = -1;  // the namespace's first process, leader of the child's process group
  Fd report;       // where the first process tells how the program ended
};

// Starts the program in a new PID namespace, or nullopt when the system
// refuses namespaces to this process (a container without the privilege,
// a kernel without them): the caller then starts it as an ordinary child.
// An error is the program's own failure to start ("fork/exec PROGRAM: ...").
Result<std::optional<ContainedChild>> startContained(const ChildLaunch& launch);

// How the program ended, given the wait status of the namespace's first
// process: the program's own status when the first process could say, else
// that first process's (killed before the program ended).
int containedStatus(ContainedChild& child, int firstProcessStatus);

}  // namespace jux
