#pragma once

#include <string>

#include "jux_utils/error.h"
#include "jux_utils/progress.h"

namespace jux {

// Creates one directory (mode 0755 before the umask, no parents) for a
// package's payload, a build's staged sources or its output, and says so.
// Something already at the path is no error and gets no line: an existing
// directory is simply used, anything else shows when its contents are made.
Status makeReportedDirectory(const std::string& path, ProgressSink& sink);

}  // namespace jux
