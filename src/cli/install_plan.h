#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/format/package_info.h"

namespace jux {
class InstallSet;
}

namespace jux::cli {

// One package file of an install command, as the plan holds it.
struct PlannedPackage {
  std::string filename;  // exactly as typed
  PackageInfo info;
  size_t group = 0;     // packages that depend on each other in a cycle share it
  std::string skipped;  // why the package is not installed; empty while it may be
  bool failed = false;  // installed, but its post hook failed
};

// The packages of one install command in the order they are handled:
// dependencies on each other first, cycles and everything else in
// command-line order (see planInstallOrder).
class InstallPlan {
 public:
  // Reads every file's metadata before anything changes: a file that
  // cannot be read ends the command with the fatal message.
  static InstallPlan read(const std::vector<std::string>& filenames);

  std::vector<PlannedPackage>& packages() { return packages_; }
  const std::vector<PlannedPackage>& packages() const { return packages_; }
  // Whether the order differs from the command line's.
  bool reordered() const { return reordered_; }
  // The names in the order of the plan, joined with ", ".
  std::string orderText() const;

  // What the packages of the command satisfy for the one at position at,
  // besides the installed records: the names and provisions of the
  // packages of its cycle still to come, unless they were skipped.
  std::vector<std::string> satisfiedFor(size_t at) const;
  // The dependency with the skipped package of the command that would have
  // satisfied it and why that one was skipped; the name alone when none
  // would have.
  std::string describeMissing(const std::string& dependency, size_t at) const;

 private:
  std::vector<PlannedPackage> packages_;
  bool reordered_ = false;
};

// For a command of several packages, before the first: puts right what an
// interrupted run left in the root, and tells the set which packages
// replace an installed record and, where reading them ahead is cheaper than
// each package reading the other records' lists, what the binary packages
// lay down, and has it read the lists once.
void readSetAhead(const InstallPlan& plan, Database& database, InstallSet& set);

}  // namespace jux::cli
