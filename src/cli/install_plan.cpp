#include "cli/install_plan.h"

#include <algorithm>

#include "cli/fatal.h"
#include "cli/install_order.h"
#include "jux_utils/general_utils.h"
#include "jux_utils/package_utils/format/archive.h"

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
  for (size_t i = at + 1; i < packages_.size(); ++i) {
    const PlannedPackage& later = packages_[i];
    if (later.group != packages_[at].group || !later.skipped.empty())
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

}  // namespace jux::cli
