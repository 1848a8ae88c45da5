#pragma once

#include <string>

#include "jux_utils/error.h"
#include "jux_utils/progress.h"
#include "jux_utils/sys/fd.h"

namespace jux {

// The directory one source build works in: /var/tmp/jux_source-<name>.XXXXXX,
// made with mkdtemp for this run alone, so that two builds of one name (into
// two roots, say) never meet. It is held locked for as long as the object
// lives, and a build's processes inherit the lock: a directory of the name
// that nobody holds is a leftover of an ended build (failed, kept, killed),
// removed when the next build of the name starts. The directory appears
// under its name already locked (made under a hidden name first), so no
// build can take another's for a leftover.
class SourceBuildDir {
 public:
  // Removes the leftovers of earlier builds of the name, makes the directory
  // and reports "Creating temp directory at: PATH". The name must be one
  // plain file name.
  static Result<SourceBuildDir> create(const std::string& name, ProgressSink& sink);

  const std::string& path() const { return path_; }
  // The directory itself, which no rename of its path can change.
  int fd() const { return dir_.get(); }

  // Removes the directory with everything in it, through /var/tmp's
  // descriptor and without following a link.
  Status remove();

 private:
  SourceBuildDir(Fd parent, Fd dir, std::string name, std::string path)
      : parent_(std::move(parent)),
        dir_(std::move(dir)),
        name_(std::move(name)),
        path_(std::move(path)) {}

  Fd parent_;
  Fd dir_;
  std::string name_;  // the entry in /var/tmp
  std::string path_;
};

// "/var/tmp/jux_source-" followed by the package name and "." (the prefix
// of the package's build directories), or an error when the name would
// make that path climb out of /var/tmp ("", ".", "..", anything holding "/"
// or a NUL).
Result<std::string> sourceBuildDirPrefix(const std::string& name);

}  // namespace jux
