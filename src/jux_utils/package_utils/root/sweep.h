#pragma once

#include <string>
#include <vector>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/root/kept_objects.h"
#include "jux_utils/package_utils/root/root.h"

namespace jux {

// Removes the listed package-relative paths from the root: non-directories,
// directories found empty, then the listed symbolic links, whatever they
// point at, and the listed directories that only those links kept. Every
// path is resolved inside the root, its last component not followed. An
// entry whose object is in kept stays, and so does anything that is not a
// directory where the list has a directory entry (ending in "/"): a file put
// there since, or a link such as sbin -> usr/sbin. Entries that climb out of
// the root, name the root itself or lie in the package database name
// nothing a sweep may touch.
Status sweepPackageFiles(const std::vector<std::string>& files, const Root& root,
                         const KeptObjects& kept);
// The same with nothing kept, for a root given as text.
Status sweepPackageFiles(const std::vector<std::string>& files, const std::string& rootDir);

}  // namespace jux
