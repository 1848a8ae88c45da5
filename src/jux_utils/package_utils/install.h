#pragma once

#include <string>

#include "jux_utils/error.h"

#include "jux_utils/package_utils/database.h"

namespace jux {

// Installs one package file into the root of the database and records it.
Status InstallPackage(const std::string& filename, Database& database, bool force,
                      bool binaryPkgFromSrc, bool keepTempDir);
// The same for a root given as text.
Status InstallPackage(const std::string& filename, const std::string& rootDir, bool force,
                      bool binaryPkgFromSrc, bool keepTempDir);

}  // namespace jux
