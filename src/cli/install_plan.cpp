#include "cli/install_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>

#include "cli/fatal.h"
#include "cli/install_order.h"
#include "jux_utils/general_utils.h"
#include "jux_utils/package_utils/database/install_set.h"
#include "jux_utils/package_utils/format/archive.h"
#include "jux_utils/package_utils/install/recovery.h"

namespace jux::cli {

namespace {

bool satisfies(const PackageInfo& pkg, const std::string& name) {
  return pkg.Name == name ||
         std::find(pkg.Provides.begin(), pkg.Provides.end(), name) != pkg.Provides.end();
}

}  // namespace

InstallPlan InstallPlan::read(const std::vector<std::string>& filenames) {
  std::vector<PackageInfo> infos;
  infos.reserve(filenames.size());
  for (const std::string& filename : filenames) {
    auto pkg = ReadPackage(filename);
    if (!pkg)
      fatal("Could not read package\nError: %s\n", pkg.error().message().c_str());
    infos.push_back(std::move(*pkg));
  }
  const InstallOrder order = planInstallOrder(infos);
  InstallPlan plan;
  plan.packages_.reserve(filenames.size());
  for (size_t i = 0; i < order.order.size(); ++i) {
    const size_t at = order.order[i];
    plan.reordered_ = plan.reordered_ || at != i;
    plan.packages_.push_back({filenames[at], std::move(infos[at]), order.group[at], {}});
  }
  return plan;
}

std::string InstallPlan::orderText() const {
  std::vector<std::string> names;
  for (const PlannedPackage& pkg : packages_)
    names.push_back(pkg.info.Name);
  return joinTexts(names, ", ");
}

std::vector<std::string> InstallPlan::satisfiedFor(size_t at) const {
  std::vector<std::string> names;
  // A cycle's members follow each other in the plan.
  for (size_t i = at + 1; i < packages_.size() && packages_[i].group == packages_[at].group; ++i) {
    const PlannedPackage& later = packages_[i];
    if (!later.skipped.empty())
      continue;
    names.push_back(later.info.Name);
    names.insert(names.end(), later.info.Provides.begin(), later.info.Provides.end());
  }
  return names;
}

std::string InstallPlan::describeMissing(const std::string& dependency, size_t at) const {
  for (size_t i = 0; i < packages_.size(); ++i) {
    const PlannedPackage& pkg = packages_[i];
    if (i != at && !pkg.skipped.empty() && satisfies(pkg.info, dependency))
      return dependency + " (package (" + pkg.info.Name + ") was skipped: " + pkg.skipped + ")";
  }
  return dependency;
}

namespace {

// Reading every package ahead costs one more inflation of each; it pays
// when the other records' lists, which each package would read again
// otherwise, are far larger than the packages: on the machines measured, a
// pass over the lists of a database cost about what inflating a thirtieth
// of their size in package files cost.
constexpr uint64_t kListBytesPerPackageByte = 32;

bool worthReadingAhead(const InstallPlan& plan, Database& database) {
  uint64_t packageBytes = 0;
  size_t binaries = 0;
  for (const PlannedPackage& planned : plan.packages()) {
    struct stat st {};
    if (planned.info.Type != "binary" || ::stat(planned.filename.c_str(), &st) != 0)
      continue;
    packageBytes += static_cast<uint64_t>(st.st_size);
    ++binaries;
  }
  if (binaries < 2)
    return false;
  return InstallSet::filesListBytes(database) * (binaries - 1) >
         packageBytes * kListBytesPerPackageByte;
}

}  // namespace

// For a command of several packages, so that every package is checked
// against the end state of the whole set: which packages replace an
// installed record, and, where that is cheaper than each package reading
// them, what the binary packages lay down and the other records' lists
// once for all of them. A root that an interrupted run left is put right
// first, or what is read would not be what the packages meet.
void readSetAhead(const InstallPlan& plan, Database& database, InstallSet& set) {
  if (auto recovered = recoverInterruptedRun(database); !recovered)
    fatal("Could not install package\nError: %s\n", recovered.error().message().c_str());
  for (const PlannedPackage& planned : plan.packages()) {
    if (planned.info.Type == "binary" && isValidRecordName(planned.info.Name) &&
        database.isInstalled(planned.info.Name))
      set.expectReplacement(planned.info.Name, planned.filename);
  }
  if (!worthReadingAhead(plan, database))
    return;
  for (const PlannedPackage& planned : plan.packages()) {
    if (planned.info.Type != "binary" || !isValidRecordName(planned.info.Name))
      continue;
    // A package that cannot be read through fails at its installation.
    if (auto paths = readPayloadPaths(planned.filename))
      set.plan(planned.info.Name, *paths);
  }
  // Without the lines read ahead each package reads the lists itself.
  (void)set.readListed(database);
}

}  // namespace jux::cli
