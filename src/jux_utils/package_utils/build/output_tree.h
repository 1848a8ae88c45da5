#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "jux_utils/error.h"

namespace jux {

// One entry of a build's output tree.
struct OutputEntry {
  const std::string& fullpath;  // in the output tree
  const std::string& rel;       // relative to the output directory
  const struct stat& status;    // of the entry itself, a link not followed
};
using OutputVisitor = std::function<Status(const OutputEntry&)>;

// Walks the entries names of the directory dir and everything below them:
// each directory before what it holds, the names of each in byte order,
// symbolic links not followed. The first failure of a visit, or of looking
// at an entry, ends the walk; a directory that cannot be listed is visited
// itself and what it holds is passed over.
Status walkOutputTree(const std::string& dir, const std::vector<std::string>& names,
                      const OutputVisitor& visit);

}  // namespace jux
