#pragma once

#include <string>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/database/database.h"

namespace jux {

// Removes an installed package's files, runs its stored post_remove.sh and
// deletes its record.
Status RemovePackage(const std::string& pkg, Database& database);
// Sweeps the recorded package's files, runs its hook and deletes its record,
// as RemovePackage does once it has checked the name and read the record.
Status finishRemoval(const std::string& pkg, const PackageInfo& pkgInfo, Database& database);
// The same for a root given as text.
Status RemovePackage(const std::string& pkg, const std::string& rootDir);

}  // namespace jux
