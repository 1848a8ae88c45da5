#pragma once

#include <string>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/root/journal.h"

namespace jux {

// Removes an installed package's files, runs its stored post_remove.sh and
// deletes its record. A damaged record, or a files list that cannot be read
// whole, is refused before anything changes.
Status RemovePackage(const std::string& pkg, Database& database);
// The same for a root given as text.
Status RemovePackage(const std::string& pkg, const std::string& rootDir);

// Finishes the removal a killed run began, as its journal tells: the rest
// of the files go, the hook runs unless it had started, and the record goes.
// The journal stays for the caller to remove.
Status completeInterruptedRemoval(Database& database, const JournalRecord& record);

}  // namespace jux
