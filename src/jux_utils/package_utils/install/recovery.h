#pragma once

#include "jux_utils/error.h"
#include "jux_utils/package_utils/database/database.h"

namespace jux {

// Finishes what an installation killed midway (or one whose way back could
// not put everything back) left in the root, as its journal tells: completes
// it when its new record is in place, and otherwise undoes it with the same
// way back a failed run takes (way_back.h). Says which in one line. Nothing
// to do without a journal; an old entry that still cannot be put back fails
// the run, and the journal stays.
// Runs with the root's lock held, so the run that wrote the journal is gone.
Status recoverInterruptedRun(Database& database);

}  // namespace jux
