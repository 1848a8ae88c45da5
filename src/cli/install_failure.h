#pragma once

#include "jux_utils/error.h"
#include "jux_utils/package_utils/format/package_info.h"

namespace jux::cli {

// Ends the run after the installation of pkg failed with error. A package
// whose post hook failed is installed all the same, and the message says
// so instead of that it could not be installed. A kept build directory was
// named by the build, by the name it was made under.
[[noreturn]] void endFailedInstall(const PackageInfo& pkg, const Error& error);

}  // namespace jux::cli
