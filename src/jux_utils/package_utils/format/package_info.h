#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "jux_utils/error.h"

namespace jux {

struct PackageInfo {
  std::string Name;
  std::string Description;
  std::string Version;
  std::string Url;
  std::string License;
  std::string Arch;
  std::string Type;
  std::vector<std::string> Keep;
  std::vector<std::string> Depends;
  std::vector<std::string> MakeDepends;
  std::vector<std::string> Provides;

  bool operator==(const PackageInfo&) const = default;
};

// Parses a pkg.info text. With defaultValues false the required fields (name,
// description, version, architecture, type) must be present.
Result<PackageInfo> ReadPackageInfo(std::string_view contents, bool defaultValues);

// Renders the record in the display form ("depends (2): a,b"); the
// make_depends line only when keepSourceFields is true.
std::string CreateInfoFile(PackageInfo pkgInfo, bool keepSourceFields);

}  // namespace jux
