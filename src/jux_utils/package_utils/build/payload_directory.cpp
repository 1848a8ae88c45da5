/*
 * Creates a directory and reports it only when it was really made; EEXIST counts as success, while
 * other errors go back to the caller.
 */
#include "jux_utils/package_utils/build/payload_directory.h"

#include <cerrno>

#include "jux_utils/progress.h"
#include "jux_utils/sys/fs.h"

namespace jux {

Status makeReportedDirectory(const std::string& path, ProgressSink& sink) {
  auto made = makeDir(path, 0755);
  if (made) {
    report(sink, "Creating Directory: ", path);
    return {};
  }
  if (made.error().code() == EEXIST)
    return {};
  return made;
}

}  // namespace jux
