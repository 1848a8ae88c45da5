/*
 * Supplies the paths, environment, command line and messages for running a package's build script,
 * but starts no process itself. The caller searches the script text with hasPackageFunction, falls
 * back to askCompatibilityMode when nothing is found, and hands the resulting flag on.
 * buildEnvironment, buildCommand and failedBuildError must all get the same flag, because run.sh
 * changes into directories named by variables that are set in normal mode only.
 */
#include "jux_utils/package_utils/build/build_script.h"

#include <cstdio>

#include "jux_utils/package_utils/hooks/hooks.h"
#include "jux_utils/sys/input.h"
#include "jux_utils/sys/paths.h"

namespace jux {

namespace {

// Every step but package() is optional. The driver runs under "bash -e", so a
// failing function ends it at once with that status and the "Failed to run"
// lines only show when a function's failure does not propagate.
constexpr std::string_view runScript = R"(
cd "$JUX_WORKDIR"
source "source.sh"
if [[ $(type -t prepare) == function ]]; then
  echo "Running prepare() function..."
  export -f prepare
  bash -e -c prepare
  if [ $? -ne 0 ]; then
    echo "Failed to run prepare() function in source.sh"
  fi
fi
cd "$JUX_SOURCE"
if [[ $(type -t build) == function ]]; then
  echo "Running build() function..."
  export -f build
  bash -e -c build
  if [ $? -ne 0 ]; then
    echo "Failed to run build() function in source.sh"
  fi
fi
cd "$JUX_SOURCE"
if [[ $(type -t check) == function ]]; then
  echo "Running check() function..."
  export -f check
  bash -e -c check
  if [ $? -ne 0 ]; then
    echo "Failed to run check() function in source.sh"
  fi
fi
if ! [[ $(type -t package) == function ]]; then
  echo "Failed to locate package() function in source.sh"
  exit 1
fi
echo "Running package() function..."
export -f package
bash -e -c package
if [ $? -ne 0 ]; then
  echo "Failed to run package() function in source.sh"
fi
)";

}  // namespace

// The promise that the directory is kept is met by the caller: SourceBuildDir::remove is called in
// installAndFinish, which a failed build never reaches.
std::string failedBuildError(const PackageInfo& pkgInfo, const BuildDirs& dirs, bool compatMode,
                             const Error& error) {
  return std::string(compatMode ? "source.sh" : "the build") + " of package (" + pkgInfo.Name +
         ") failed: " + error.message() + "; its build directory " + dirs.work + " is kept";
}

// The view refers to a constant with static storage, so it stays valid for the whole run.
std::string_view runScriptText() {
  return runScript;
}

// The match is byte for byte: "package() {" is found, while "package () {" or "function package {"
// is not and leads to the compatibility question.
bool hasPackageFunction(std::string_view sourceScript) {
  return sourceScript.find("package()") != std::string_view::npos;
}

bool askCompatibilityMode() {
  std::fputs(
      "This package does not seem to have the required 'package' function\n"
      "The source.sh file may have been created for an older JUX version\n"
      "Would you like to run the script in compatibility mode (Not Recommended)? [Y\\n] ",
      stdout);
  return isYes(normalizeAnswer(readAnswerLine()));
}

// Only computes paths. The work directory must already exist, and runBuild makes the other two in
// normal mode.
BuildDirs buildDirsFor(const std::string& temp) {
  return {.work = temp, .source = joinPath(temp, "source"), .output = joinPath(temp, "output")};
}

std::vector<std::string> buildEnvironment(const std::vector<std::string>& base,
                                          const BuildDirs& dirs, bool compatMode,
                                          const std::string& rootDir, const PackageInfo& pkgInfo,
                                          const std::vector<std::string>& extra) {
  std::vector<std::string> start = base;
  // In compatibility mode runBuild makes neither source nor output, so there is nothing to point
  // the variables at. The output directory must then come from the staged files or from the
  // script, at "output" below its working directory.
  if (!compatMode) {
    start.push_back("JUX_WORKDIR=" + dirs.work);
    start.push_back("JUX_SOURCE=" + dirs.source);
    start.push_back("JUX_OUTPUT=" + dirs.output);
  }
  return buildPackageEnvironment(start, rootDir, pkgInfo, extra);
}

// The script name is relative, so the command works only when started in the work directory.
ProcessSpec buildCommand(const BuildDirs& dirs, bool compatMode) {
  return {.program = "/bin/bash",
          .args = {"-e", compatMode ? "source.sh" : "run.sh"},
          .workDir = dirs.work};
}

}  // namespace jux
