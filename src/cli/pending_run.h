#pragma once

#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/root/root.h"

namespace jux::cli {

// A killed install or remove leaves its journal in the root. Every command
// that locks the root finishes such a run before anything else, whatever
// its arguments; the queries, which never lock, say that one is pending.

// Finishes (or winds back) the interrupted run of the locked root, saying
// what it did; ends the process when that fails.
void finishInterruptedRun(Database& database);

// One line on standard error when the root holds an interrupted run: what
// it was, and the command that finishes it.
void tellAboutInterruptedRun(const Root& root);

}  // namespace jux::cli
