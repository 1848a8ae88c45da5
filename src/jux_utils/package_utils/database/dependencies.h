#pragma once

#include <string>
#include <vector>

#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/format/package_info.h"

namespace jux {

// The names of pkgInfo's Depends that no installed package satisfies, in
// the order of Depends. A root without a database has nothing installed.
// While an install command runs over the database, what its set satisfies
// counts as installed (InstallSet::satisfied).
std::vector<std::string> CheckDependencies(const PackageInfo& pkgInfo, const std::string& rootDir);
std::vector<std::string> CheckDependencies(const PackageInfo& pkgInfo, Database& database);
// The same for MakeDepends, which are looked for on the running system: a
// host without a database has its build tools from elsewhere and lacks none.
std::vector<std::string> CheckMakeDependencies(const PackageInfo& pkgInfo, Database& database);
std::vector<std::string> CheckMakeDependencies(const PackageInfo& pkgInfo,
                                               const std::string& rootDir);

}  // namespace jux
