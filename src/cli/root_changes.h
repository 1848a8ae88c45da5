#pragma once

#include <string>

#include "jux_utils/package_utils/format/package_info.h"
#include "jux_utils/package_utils/root/root.h"

namespace jux::cli {

// The steps that install and remove share: both change a root, so both need
// the superuser, hold the root for the whole run, and show each package with
// a warning when the root is not the running system.

// Ends the process with status 1 unless the real user is the superuser.
void requireSuperuser();

// Opens the root for a run that changes it: signals stop the run at a safe
// point from here on, and the root is locked for the whole run (said once on
// standard error when another run holds it and this one waits).
Root openRootToChange(const std::string& rootDir);

// The package display followed by its closing line.
void showPackage(const PackageInfo& pkgInfo);

// The warning that the root is not the running system, unless it is "/".
void warnAboutOtherRoot(const std::string& rootDir);

}  // namespace jux::cli
