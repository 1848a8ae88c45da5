#pragma once

#include <string>
#include <vector>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/format/archive.h"
#include "jux_utils/package_utils/format/package_info.h"
#include "jux_utils/package_utils/root/transaction.h"

namespace jux {

// Runs the pre hook, lays the files/ tree of a binary package into the root
// and returns the package-relative paths it placed, in archive order. A
// failure leaves the root as it was.
Result<std::vector<std::string>> extractPackage(const PackageInfo& pkgInfo,
                                                const std::string& filename,
                                                const std::string& rootDir);
// The same in the root of the database, as part of the transaction, which
// the caller commits; taking the pre hook's script table from the
// installation's cache. Every member is checked before the pre hook runs; a
// member the check refuses leaves the root untouched. With checkConflicts,
// so is a package whose files other packages own (see FileConflictCheck).
Result<std::vector<std::string>> extractPackage(const PackageInfo& pkgInfo,
                                                const std::string& filename, Database& database,
                                                Transaction& transaction, ScriptTableCache& scripts,
                                                bool checkConflicts);

}  // namespace jux
