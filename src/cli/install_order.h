#pragma once

#include <cstddef>
#include <vector>

#include "jux_utils/package_utils/format/package_info.h"

namespace jux::cli {

// The order in which one install command handles its packages.
struct InstallOrder {
  // Indices into the packages, in the order they are handled; the members
  // of a cycle follow each other.
  std::vector<size_t> order;
  // For each package, the group of packages that depend on each other in a
  // cycle (a package in no cycle is a group of its own); equal numbers mean
  // one group.
  std::vector<size_t> group;
};

// A package that depends (Depends, by Name or by Provides) on another
// package of the command comes after it; packages that depend on each other
// in a cycle keep their command-line order among themselves, and apart from
// that the command-line order holds: of the packages whose dependencies are
// all placed, the one named first on the command line goes next.
InstallOrder planInstallOrder(const std::vector<PackageInfo>& packages);

}  // namespace jux::cli
