#pragma once

#include <string>
#include <vector>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/format/package_info.h"
#include "jux_utils/package_utils/root/root.h"
#include "jux_utils/sys/process.h"

namespace jux {

inline constexpr const char* kCompiledDir = "var/lib/jux/compiled";

// <root>/var/lib/jux/compiled, where binary packages made from builds go.
std::string compiledDirOf(const std::string& rootDir);

// "<name>-<version>.jux", or an error when a "/" in the name or version would
// place the archive somewhere else than the compiled directory.
Result<std::string> compiledArchiveName(const PackageInfo& pkgInfo);

// The pkg.info of a binary package made from a build: the display form of
// the record without make dependencies, but with keep, depends and provides
// written as "key: a,b" so that the package reads them back when installed.
std::string binaryPackageInfoText(const PackageInfo& compiledInfo);

// tar's --transform expression that renames the output directory (an
// absolute path, which tar stores without its leading "/") to files.
// Characters the expression would read as pattern syntax are escaped.
std::string outputTransformFor(const std::string& outputDir);

// The tar run that packs pkg.info, the hook scripts and the output tree into
// the archive, in the compiled directory.
ProcessSpec tarCommandFor(const std::string& compiledDir, const std::string& archiveName,
                          const std::vector<std::string>& scriptNames,
                          const std::string& outputDir);

// Packs the build output into <root>/var/lib/jux/compiled/<name>-<version>.jux
// as a binary package for the host, with the source package's hook scripts.
// The directory is resolved inside the root, and tar works in it.
Status createBinaryPackage(const PackageInfo& pkgInfo, const std::string& filename,
                           const Root& root, const std::string& outputDir);
// The same for a root given as text.
Status createBinaryPackage(const PackageInfo& pkgInfo, const std::string& filename,
                           const std::string& rootDir, const std::string& outputDir);

}  // namespace jux
