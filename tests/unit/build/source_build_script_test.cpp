/*
 * Checks the pieces that run a package's source.sh: the bash driver text, the search for a package
 * function, the environment and the command line. There are two modes. In normal mode bash runs
 * the driver run.sh, which sources source.sh and calls its functions; in compatibility mode bash
 * runs source.sh itself and gets no build directory variables. The tests compare the generated
 * text, lists and commands, and do not start bash.
 */
#include "jux_utils/package_utils/build/build_script.h"

#include <gtest/gtest.h>

#include <string>

namespace jux {
namespace {

// A change to the driver needs both the text and the length here updated. In the driver, prepare,
// build and check are optional, while a script without package ends with status 1. The functions
// run in a child bash, which sees them only because of export -f; its -e ends a function at its
// first failing command.
TEST(RunScript, IsTheDriverByteForByte) {
  const std::string expected =
      "\n"
      "cd \"$JUX_WORKDIR\"\n"
      "source \"source.sh\"\n"
      "if [[ $(type -t prepare) == function ]]; then\n"
      "  echo \"Running prepare() function...\"\n"
      "  export -f prepare\n"
      "  bash -e -c prepare\n"
      "  if [ $? -ne 0 ]; then\n"
      "    echo \"Failed to run prepare() function in source.sh\"\n"
      "  fi\n"
      "fi\n"
      "cd \"$JUX_SOURCE\"\n"
      "if [[ $(type -t build) == function ]]; then\n"
      "  echo \"Running build() function...\"\n"
      "  export -f build\n"
      "  bash -e -c build\n"
      "  if [ $? -ne 0 ]; then\n"
      "    echo \"Failed to run build() function in source.sh\"\n"
      "  fi\n"
      "fi\n"
      "cd \"$JUX_SOURCE\"\n"
      "if [[ $(type -t check) == function ]]; then\n"
      "  echo \"Running check() function...\"\n"
      "  export -f check\n"
      "  bash -e -c check\n"
      "  if [ $? -ne 0 ]; then\n"
      "    echo \"Failed to run check() function in source.sh\"\n"
      "  fi\n"
      "fi\n"
      "if ! [[ $(type -t package) == function ]]; then\n"
      "  echo \"Failed to locate package() function in source.sh\"\n"
      "  exit 1\n"
      "fi\n"
      "echo \"Running package() function...\"\n"
      "export -f package\n"
      "bash -e -c package\n"
      "if [ $? -ne 0 ]; then\n"
      "  echo \"Failed to run package() function in source.sh\"\n"
      "fi\n";
  // The length is compared separately, so a stray or lost byte shows up as a number next to the
  // long text difference.
  EXPECT_EQ(runScriptText().size(), 969u);
  EXPECT_EQ(std::string(runScriptText()), expected);
}

// The search looks for "package()" anywhere in the text without parsing the shell, so it can
// accept a script that defines no such function and reject one that does. The cases pin down both
// sides.
TEST(HasPackageFunction, IsAPlainSearchForTheNineCharacters) {
  struct Case {
    const char* script;
    bool expected;
  };
  const Case cases[] = {
      {"package() {\n  true\n}\n", true},
      {"# package() comes later\n", true},   // a comment counts
      {"mypackage() { :; }\n", true},        // inside a longer name
      {"package () { :; }\n", false},        // the space breaks the match
      {"function package { :; }\n", false},  // the keyword form is not seen
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hasPackageFunction(c.script), c.expected) << c.script;
}

// MakeDepends is left empty on purpose of the expected list, which shows it as "()" beside the
// filled Depends.
PackageInfo samplePackage() {
  PackageInfo info;
  info.Name = "demo";
  info.Description = "A demo";
  info.Version = "1.0";
  info.Url = "https://example.org";
  info.Arch = "any";
  info.Type = "source";
  info.Depends = {"a", "b"};
  return info;
}

// Order matters because a later entry overrides an earlier one of the same name. The sequence is
// inherited variables, build directories, root, package fields, configured variables and finally
// the type once more.
TEST(BuildEnvironment, NormalModeAddsTheBuildDirectoriesBeforeThePackageEntries) {
  const BuildDirs dirs = buildDirsFor("/var/tmp/jux_source-demo");
  EXPECT_EQ(dirs.source, "/var/tmp/jux_source-demo/source");
  EXPECT_EQ(dirs.output, "/var/tmp/jux_source-demo/output");
  // JUX_PKG_NAME is supplied three times: "inherited" from the caller, "demo" from the package and
  // "override" from the configuration. The configuration also tries to set the type to binary.
  const std::vector<std::string> env =
      buildEnvironment({"PATH=/bin", "JUX_PKG_NAME=inherited"}, dirs, false, "/r", samplePackage(),
                       {"JUX_PKG_NAME=override", "JUX_PKG_TYPE=binary", "CFLAGS=-O2"});
  const std::vector<std::string> expected = {
      "PATH=/bin",
      "JUX_PKG_NAME=inherited",
      "JUX_WORKDIR=/var/tmp/jux_source-demo",
      "JUX_SOURCE=/var/tmp/jux_source-demo/source",
      "JUX_OUTPUT=/var/tmp/jux_source-demo/output",
      "JUX_ROOT=/r",
      "JUX_PKG_NAME=demo",
      "JUX_PKG_DESC=A demo",
      "JUX_PKG_VERSION=1.0",
      "JUX_PKG_URL=https://example.org",
      "JUX_PKG_ARCH=any",
      "JUX_PKG_DEPENDS=(\"a\" \"b\")",
      "JUX_PKG_MAKE_DEPENDS=()",
      "JUX_PKG_NAME=override",
      "JUX_PKG_TYPE=binary",
      "CFLAGS=-O2",
      "JUX_PKG_TYPE=source",
  };
  EXPECT_EQ(env, expected);
  // What the child sees: configuration beats the package, the type stays source.
  const std::vector<std::string> seen = normalizeEnvironment(env);
  EXPECT_NE(std::find(seen.begin(), seen.end(), "JUX_PKG_NAME=override"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "JUX_PKG_TYPE=source"), seen.end());
  EXPECT_EQ(std::find(seen.begin(), seen.end(), "JUX_PKG_TYPE=binary"), seen.end());
}

// The directories are still passed in, but the flag keeps them out of the result.
TEST(BuildEnvironment, CompatibilityModeSetsNoBuildDirectories) {
  const std::vector<std::string> env = buildEnvironment(
      {"PATH=/bin"}, buildDirsFor("/var/tmp/jux_source-demo"), true, "/", samplePackage(), {});
  for (const std::string& entry : env) {
    EXPECT_FALSE(entry.starts_with("JUX_WORKDIR=") || entry.starts_with("JUX_SOURCE=") ||
                 entry.starts_with("JUX_OUTPUT="))
        << entry;
  }
  EXPECT_EQ(env.front(), "PATH=/bin");
  // With the three directory entries gone, JUX_ROOT directly follows the single inherited
  // variable.
  EXPECT_EQ(env[1], "JUX_ROOT=/");
}

// The two modes differ in the script name alone. Both start in the build directory, which is why
// the relative names run.sh and source.sh are enough, and both pass -e so that bash stops at a
// failing command.
TEST(BuildCommand, RunsTheDriverOrTheScriptInTheBuildDirectory) {
  const BuildDirs dirs = buildDirsFor("/var/tmp/jux_source-demo");
  const ProcessSpec normal = buildCommand(dirs, false);
  EXPECT_EQ(normal.program, "/bin/bash");
  EXPECT_EQ(normal.args, (std::vector<std::string>{"-e", "run.sh"}));
  EXPECT_EQ(normal.workDir, "/var/tmp/jux_source-demo");
  const ProcessSpec compat = buildCommand(dirs, true);
  EXPECT_EQ(compat.args, (std::vector<std::string>{"-e", "source.sh"}));
  EXPECT_EQ(compat.workDir, "/var/tmp/jux_source-demo");
}

}  // namespace
}  // namespace jux
