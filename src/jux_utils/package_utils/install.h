#pragma once

#include <string>

#include "jux_utils/error.h"

namespace jux {

// Installs one package file into the root and records it.
Status InstallPackage(const std::string& filename, const std::string& rootDir, bool force,
                      bool binaryPkgFromSrc, bool keepTempDir);

}  // namespace jux
