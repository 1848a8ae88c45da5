#pragma once

#include <string>
#include <vector>

#include "jux_utils/error.h"

namespace jux {

// Checks that the build left a non-empty output directory, then prints
// "Copying all files..." and copies the output tree into the root. Files
// named in keep that already exist in the root are left alone. Returns the
// root-relative paths placed (directories with a trailing "/"), in walk
// order: each directory before its contents, names in byte order, symbolic
// links copied as links.
Result<std::vector<std::string>> installBuildOutput(const std::string& outputDir,
                                                    const std::string& rootDir,
                                                    const std::vector<std::string>& keep);

}  // namespace jux
