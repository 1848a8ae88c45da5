#pragma once

#include <string>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/database.h"

namespace jux {

// Removes an installed package's files, runs its stored post_remove.sh and
// deletes its record.
Status RemovePackage(const std::string& pkg, Database& database);
// The same for a root given as text.
Status RemovePackage(const std::string& pkg, const std::string& rootDir);

}  // namespace jux
