#pragma once

#include <string>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/format/archive.h"
#include "jux_utils/progress.h"

namespace jux {

// Reads the archive to its end and stages the build inputs in temp: the
// members below source-files/ without that prefix, and source.sh.
Status stageSourceMembers(PackageReader& reader, const std::string& temp, ProgressSink& sink);

}  // namespace jux
