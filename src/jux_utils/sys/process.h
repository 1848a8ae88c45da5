#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "jux_utils/error.h"
#include "jux_utils/sys/stop_request.h"

namespace jux {

struct ProcessSpec {
  std::string program;            // full path; no search of PATH
  std::vector<std::string> args;  // the arguments after the program name
  std::string workDir;            // empty: the current directory
  int workDirFd = -1;             // the working directory as a descriptor, over workDir
  // The child's environment; nullopt passes the current one unchanged.
  // Entries are reduced by normalizeEnvironment before the start.
  std::optional<std::vector<std::string>> environment;
  // Connect standard input, output and error to the null device instead of
  // sharing the process's own streams.
  bool nullStreams = false;
  // Start the child in a process group of its own, below a keeper that
  // ends whatever the child left running, in its group or out of it, before
  // runProcess returns, and also when this process is killed (see
  // contained_child.h). On a terminal the group gets the terminal while it
  // runs.
  bool ownGroup = false;
  // While the child runs: once a stop is requested, the child (its group)
  // is asked to end, and runProcess fails with the interruption.
  const StopRequest* stop = nullptr;
};

// Where a started child's standard input, output and error come from and go
// to: a descriptor of the caller's (duplicated into the child), the null
// device, or the caller's own stream.
struct ChildStreams {
  static constexpr int kShared = -1;
  static constexpr int kNullDevice = -2;
  int in = kShared;
  int out = kShared;
  int err = kShared;
};

// Starts the program as runProcess would (working directory, environment,
// process group), with its streams as given, and returns without waiting:
// for a caller that watches the child run and reaps it itself. The ProcessSpec's
// nullStreams and stop are not looked at.
Result<pid_t> startProcess(const ProcessSpec& spec, const ChildStreams& streams);

// The current process environment as an ordered list of NAME=value entries.
std::vector<std::string> currentEnvironment();

// Each name once, with the value of its last occurrence, at the place of that
// last occurrence; empty entries are dropped. The name of an entry without "="
// is the whole entry.
std::vector<std::string> normalizeEnvironment(const std::vector<std::string>& entries);

// Starts the program and waits for it. A child that cannot start, exits with
// a non-zero status or dies from a signal is an error reading "exit status N"
// or "signal: NAME"; one that was stopped, the interruption (a child that
// held the terminal and died of SIGINT was stopped by the user's interrupt).
// Standard output is flushed before the child starts.
Status runProcess(const ProcessSpec& spec);

// Runs the program with standard input on the null device and standard error
// collected and dropped, and returns what it wrote to standard output.
Result<std::string> captureOutput(const ProcessSpec& spec);

}  // namespace jux
