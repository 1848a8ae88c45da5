#pragma once

#include <string>
#include <vector>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/format/archive.h"
#include "jux_utils/package_utils/format/package_info.h"
#include "jux_utils/package_utils/root/transaction.h"

namespace jux {

// Builds a source package in a directory of its own,
// /var/tmp/jux_source-<name>.XXXXXX, installs its output
// into the root and returns the package-relative paths it placed.
Result<std::vector<std::string>> compilePackage(const PackageInfo& pkgInfo,
                                                const std::string& filename,
                                                const std::string& rootDir, bool binaryPkgFromSrc,
                                                bool keepTempDir);
// The same in the root of the database, as part of the transaction, which
// the caller commits; taking the pre hook's script table from the
// installation's cache. With checkConflicts, an output whose files other
// packages own is refused after the build, before any of it is installed.
Result<std::vector<std::string>> compilePackage(const PackageInfo& pkgInfo,
                                                const std::string& filename, Database& database,
                                                Transaction& transaction, bool binaryPkgFromSrc,
                                                bool keepTempDir, ScriptTableCache& scripts,
                                                bool checkConflicts);

}  // namespace jux
