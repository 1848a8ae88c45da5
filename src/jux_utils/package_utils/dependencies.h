#pragma once

#include <string>
#include <vector>

#include "jux_utils/package_utils/database.h"
#include "jux_utils/package_utils/package_info.h"

namespace jux {

// The names of pkgInfo's Depends that no installed package satisfies, in
// the order of Depends.
std::vector<std::string> CheckDependencies(const PackageInfo& pkgInfo, const std::string& rootDir);
std::vector<std::string> CheckDependencies(const PackageInfo& pkgInfo, Database& database);
// The same for MakeDepends.
std::vector<std::string> CheckMakeDependencies(const PackageInfo& pkgInfo, Database& database);
std::vector<std::string> CheckMakeDependencies(const PackageInfo& pkgInfo,
                                               const std::string& rootDir);

}  // namespace jux
