#pragma once

#include <string>

#include "jux_utils/error.h"
#include "jux_utils/sys/stop_request.h"

namespace jux::cli {

// Install and remove stop at the next safe point on SIGINT, SIGTERM or
// SIGHUP instead of dying where they stand: the library winds the current
// package back (or leaves a removal that a second run finishes), ends the
// running hook's process group, and the run ends with 128 + the signal.

// Catches the three signals from here on, ignores SIGPIPE, and makes this
// process the subreaper of whatever its hooks leave running, so that it can
// end them.
void watchInterruptions();

// The request the signals raise.
const StopRequest& stopRequest();

// Whether the error is the library's interruption.
bool interrupted(const Error& error);

// Flushes the output, prints "Interrupted by SIG<NAME>" followed by what
// (": package (x) was not installed", say) and exits with 128 + the signal.
[[noreturn]] void exitInterrupted(const std::string& what = "");

// Between packages and after prompts: exits when a stop was requested.
void exitIfInterrupted();

// What a run over several packages returns: its status, unless a stop was
// requested, which ends it with 128 + the signal also when the signal came
// too late to stop the last package (its record already in place).
int endOfRun(int status);

}  // namespace jux::cli
