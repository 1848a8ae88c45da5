#pragma once

#include <string>
#include <vector>

#include "jux_utils/error.h"

namespace jux {

// Removes the listed package-relative paths from the root: non-directories,
// directories found empty, then the listed symbolic links that dangle.
Status sweepPackageFiles(const std::vector<std::string>& files, const std::string& rootDir);

}  // namespace jux
