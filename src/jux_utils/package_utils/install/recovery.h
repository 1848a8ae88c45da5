#pragma once

#include "jux_utils/error.h"
#include "jux_utils/package_utils/database/database.h"

namespace jux {

// Finishes what an installation killed midway left in the root, as its
// journal tells: undoes it when it had not begun to commit, completes it
// when it had. Says which in one line. Nothing to do without a journal.
// Runs with the root's lock held, so the run that wrote the journal is gone.
Status recoverInterruptedRun(Database& database);

}  // namespace jux
