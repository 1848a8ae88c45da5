#pragma once

#include <string>
#include <vector>

#include "jux_utils/error.h"

namespace jux {

// The entries of files (package-relative paths of the package pkg) without
// those that the record of another installed package lists too: such a path
// belongs to that package as well, and sweeping it would take its data away.
// Entries are compared as cleaned paths, so "usr/bin/x" and "usr//bin/x" are
// one path. Directory entries (ending in "/") always stay, since the sweep
// removes only empty directories. Each other record's list is read once.
Result<std::vector<std::string>> withoutSharedPaths(std::vector<std::string> files,
                                                    const std::string& pkg,
                                                    const std::string& rootDir);

}  // namespace jux
