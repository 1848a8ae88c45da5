/*
 * Builds the text for one package, leaving the closing line to callers.
 */
#include "cli/package_display.h"

namespace jux::cli {

std::string packageDisplay(const PackageInfo& pkgInfo) {
  return "----------------\n" + CreateInfoFile(pkgInfo, true);
}

}  // namespace jux::cli
