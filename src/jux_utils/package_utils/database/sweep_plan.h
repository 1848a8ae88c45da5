#pragma once

#include <string>
#include <vector>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/root/kept_objects.h"

namespace jux {

// What a sweep of a package's paths must leave to others.
struct SweepPlan {
  std::vector<std::string> files;  // the entries to sweep, in their order
  KeptObjects kept;                // objects that paths still listed reach
};

// Plans the sweep of files, paths of the package pkg: an entry that the
// record of another installed package, or stillListed (the version just
// installed), lists too, as the same cleaned text, or that such a path
// passes through (a link lib that lib/x needs), is dropped; and the objects
// that such lists reach under another spelling (lib/x against usr/lib/x
// with lib -> usr/lib in the root) are kept by identity. One pass
// over each list; only a line whose last component is that of an entry to
// sweep is looked up in the root, since only such a line can name the same
// directory entry.
Result<SweepPlan> planSweep(std::vector<std::string> files, const std::string& pkg,
                            Database& database, const std::vector<std::string>& stillListed);

// The entries of files without those another record lists too, compared as
// cleaned texts, for a root given as text.
Result<std::vector<std::string>> withoutSharedPaths(std::vector<std::string> files,
                                                    const std::string& pkg,
                                                    const std::string& rootDir);

}  // namespace jux
