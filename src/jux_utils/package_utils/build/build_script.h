#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/format/package_info.h"
#include "jux_utils/sys/process.h"

namespace jux {

// The driver written as run.sh into the build directory: it sources
// source.sh and runs its prepare, build, check and package functions, each in
// a child bash under exit-on-error.
std::string_view runScriptText();

// Whether the build script declares the package function in the form the
// driver relies on. A plain text search: a mention in a comment counts too.
bool hasPackageFunction(std::string_view sourceScript);

// Asks whether a script without a package function should run as a plain
// script, and reads the answer from standard input. Asked whatever the
// yes-to-all and silence settings are, since running an old-style script is
// a different build, not a confirmation.
bool askCompatibilityMode();

// Where a build keeps its staged sources and what it produces.
struct BuildDirs {
  std::string work;    // the temporary directory
  std::string source;  // work/source
  std::string output;  // work/output
};
BuildDirs buildDirsFor(const std::string& temp);

// The build's environment: base, then in normal mode the three build
// directories, then the package environment with extra before its last entry.
std::vector<std::string> buildEnvironment(const std::vector<std::string>& base,
                                          const BuildDirs& dirs, bool compatMode,
                                          const std::string& rootDir, const PackageInfo& pkgInfo,
                                          const std::vector<std::string>& extra);

// The error of a build that failed: what ran (run.sh, whose last "Running"
// line names the function, or source.sh itself in compatibility mode), for
// which package, its error, and the build directory, which a failed build
// keeps.
std::string failedBuildError(const PackageInfo& pkgInfo, const BuildDirs& dirs, bool compatMode,
                             const Error& error);

// "/bin/bash -e run.sh" in normal mode, "/bin/bash -e source.sh" in
// compatibility mode, in the build directory; without environment and streams.
ProcessSpec buildCommand(const BuildDirs& dirs, bool compatMode);

}  // namespace jux
