#pragma once

#include <string>

#include "jux_utils/package_utils/format/package_info.h"

namespace jux::cli {

// Closes a run of package displays, after the last one shown.
inline constexpr const char* kDisplayClosingLine = "----------------\n";

// The separator line followed by the record in its display form, make
// dependencies included.
std::string packageDisplay(const PackageInfo& pkgInfo);

}  // namespace jux::cli
