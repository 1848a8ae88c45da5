#pragma once

#include <string>
#include <string_view>

#include "jux_utils/error.h"

#include "jux_utils/package_utils/database/database.h"

namespace jux {

// What an interruption's message ends in when it came in the post hook,
// after the package was installed and recorded.
inline constexpr std::string_view kAfterInstalled = " in the post hook";
// What the message of an error begins with when the post hook failed on its
// own: the package is installed and recorded all the same.
inline constexpr std::string_view kInstalledBut = "the package is installed, but ";

// Installs one package file into the root of the database and records it.
// Unless forced, a package for another architecture, with missing
// dependencies, or whose files other packages own (isFileConflict tells that
// error) is refused with the root as it was. Interrupted (see StopRequest)
// before its post hook, it leaves the root as it was; in the post hook, the
// package stays installed.
Status InstallPackage(const std::string& filename, Database& database, bool force,
                      bool binaryPkgFromSrc, bool keepTempDir);
// The same for a root given as text.
Status InstallPackage(const std::string& filename, const std::string& rootDir, bool force,
                      bool binaryPkgFromSrc, bool keepTempDir);

}  // namespace jux
