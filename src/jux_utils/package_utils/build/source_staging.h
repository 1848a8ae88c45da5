#pragma once

#include <string>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/format/archive.h"
#include "jux_utils/progress.h"

namespace jux {

// "/var/tmp/jux_source-" followed by the package name, or an error when the
// name would make that path climb out of /var/tmp or name /var/tmp itself
// ("", ".", "..", anything holding "/"). Checked before the directory is
// removed, since the removal is recursive.
Result<std::string> sourceBuildDirFor(const std::string& name);

// Removes any earlier build directory and creates it afresh. The
// "Creating temp directory at: " line is printed whether or not the creation
// succeeds.
Status recreateBuildDir(const std::string& temp, ProgressSink& sink);

// Reads the archive to its end and stages the build inputs in temp: the
// members below source-files/ without that prefix, and source.sh.
Status stageSourceMembers(PackageReader& reader, const std::string& temp, ProgressSink& sink);

}  // namespace jux
