#pragma once

#include "jux_utils/error.h"
#include "jux_utils/package_utils/format/package_info.h"

namespace jux::cli {

// Says that the installation of pkg failed with error, in the words of the
// fatal message, for a run that goes on with its next package. Returns
// whether the package is installed all the same: one whose post hook failed
// is, and the message says so instead of that it could not be installed. A
// kept build directory was named by the build, by the name it was made
// under.
bool reportFailedInstall(const PackageInfo& pkg, const Error& error);
// The same, ending the run.
[[noreturn]] void endFailedInstall(const PackageInfo& pkg, const Error& error);

}  // namespace jux::cli
