#pragma once

#include <string>
#include <vector>

#include "support/cli_runner.h"

namespace jux::test {

// Faults injected into a run of jux by strace (-e inject=...): an error for
// a call, or a signal at its Nth entry.
inline constexpr const char* kStrace = "/usr/bin/strace";

// Whether strace is there; the build's bootstrap installs it, and a root run
// (as in CI) installs it here where it is missing.
bool haveStrace();

// For a jux under strace: LeakSanitizer, which a sanitizer build runs at
// exit, cannot work in a traced process.
CliOptions tracedOptions();

// jux with the arguments, under strace with the options given (each one
// after its own -e, such as "trace=renameat" or
// "inject=renameat2:error=EINVAL"), its trace written to trace; ended by
// timeout should it hang on its fault (status 124).
CliResult runJuxTraced(const std::vector<std::string>& juxArgs,
                       const std::vector<std::string>& straceOptions, const std::string& trace);

// How often each tracee made each call of the set, as strace's own trace
// shows it; injection counts the same way.
int mostCallsOfOneKind(const std::string& trace);

}  // namespace jux::test
