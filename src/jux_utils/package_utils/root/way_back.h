#pragma once

#include "jux_utils/error.h"
#include "jux_utils/package_utils/root/journal.h"
#include "jux_utils/package_utils/root/root.h"

namespace jux {

// The one way back of an installation: what its journal lists is undone,
// or, once the new record is in place, completed, by the same code for a
// run that failed (the Transaction, in the process) and for one that was
// killed (the recovery, in the next run). See journal.cpp for the protocol.

// Whether the package's record is the new one the run wrote: the run had
// put everything in place, and goes forward.
bool recordInPlace(const Root& root, const JournalRecord& record);

// Puts the root back as it was before the run: the old record back in its
// place, then each old entry, last first, then what the run made goes; the
// journal goes last. An old entry that cannot be put back stays under the name that
// holds it, and so does the journal, for the next run to finish: the error
// of the first step that failed is returned.
Status takeBack(const Root& root, const JournalRecord& record);

// The run had put everything in place: the old entries still under
// temporary or aside names go, and the old record with the scratch. The
// obsolete sweep and the journal are the caller's.
void removeReplaced(const Root& root, const JournalRecord& record);

}  // namespace jux
