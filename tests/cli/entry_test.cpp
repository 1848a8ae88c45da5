/*
 * Runs the jux command line through test::runJux and checks how it sorts its arguments, comparing
 * standard output, standard error and exit status. A table of cases covers help, version and usage
 * errors by exact match, while a second test runs list against a temporary root and checks only
 * that its flags are not rejected.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_runner.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using Args = std::vector<std::string>;

// Compared byte for byte, escape sequences included, so a change to the help jux prints has to be
// repeated here.
const std::string helpText =
    "\033[1m---- Command Format ----\033[0m\n"
    "-> command format: jux <subcommand> [-flags]...\n"
    "-> flags will be read if passed right after the subcommand otherwise they will be read as "
    "subcommand arguments\n"
    "\033[1m---- Command List ----\033[0m\n"
    "-> jux version | shows information on the installed version of jux\n"
    "-> jux info [-R, -p] | shows information on an installed package\n"
    "       -R=<root_path> lets you define the root path which will be used\n"
    "       -p lists the paths the packages own instead, one per line\n"
    "-> jux list [-R, -n, -l, -v] | lists all installed packages\n"
    "       -R=<root_path> lets you define the root path which will be used\n"
    "       -n shows the number of packages\n"
    "       -l lists package names only\n"
    "       -v lists package names with their versions\n"
    "-> jux install [-R, -y, -f, -b] <files...> | installs the following files\n"
    "       -R=<root_path> lets you define the root path which will be used\n"
    "       -y skips the confirmation prompt\n"
    "       -f skips dependency and architecture checking\n"
    "       -b creates a binary package for a source package after compilation and saves it in "
    "/var/lib/jux/compiled\n"
    "       -k keeps the temp directory created by JUX after source package installation\n"
    "-> jux remove [-R, -y] <packages...> | removes the following packages\n"
    "       -R=<root_path> lets you define the root path which will be used\n"
    "       -y skips the confirmation prompt\n"
    "-> jux file [-R] <files...> | shows what packages the following packages are managed by\n"
    "       -R=<root_path> lets you define the root path which will be used\n"
    "\033[1m----------------\033[0m\n";

const std::string versionText = "Quillon Package Manager (JUX)\nVersion: 0.3.0\n";

// Labels a failed expectation with the command behind it: {"install", "-R"} gives "jux install
// -R", and an empty list gives just "jux". Arguments are not quoted, so one holding a space reads
// as two.
std::string describe(const Args& args) {
  std::string text = "jux";
  for (const std::string& arg : args)
    text += " " + arg;
  return text;
}

struct EntryCase {
  Args args;
  std::string out;
  std::string err;
  int status;
};

// Status 2 marks a usage error, and the help then still goes to standard output. A bad flag also
// puts its reason on standard error, but an unknown subcommand such as "foo" leaves that empty.
// Position matters: -y right after info is parsed and refused, while in "version x -y" it follows
// an argument and is ignored.
TEST(Entry, PrintsHelpVersionAndFlagErrors) {
  const EntryCase cases[] = {
      {{}, helpText, "", 0},
      {{"help"}, helpText, "", 0},
      {{"foo"}, helpText, "", 2},
      {{"Install"}, helpText, "", 2},
      {{"-R", "/x", "list"}, helpText, "", 2},
      {{"-h"}, helpText, "", 0},
      {{"--help"}, helpText, "", 0},
      {{"install", "-h"}, helpText, "", 0},
      {{"remove", "--h"}, helpText, "", 0},
      {{"version"}, versionText, "", 0},
      {{"version", "x", "-y"}, versionText, "", 0},
      {{"info", "-y", "a"}, helpText, "flag provided but not defined: -y\n", 2},
      {{"install", "-y=no", "x"},
       helpText,
       "invalid boolean value \"no\" for -y: parse error\n",
       2},
      {{"install", "-R"}, helpText, "flag needs an argument: -R\n", 2},
      {{"file", "---R", "x"}, helpText, "bad flag syntax: ---R\n", 2},
  };
  for (const EntryCase& c : cases) {
    test::CliResult result = test::runJux(c.args);
    // EXPECT rather than ASSERT lets the remaining checks and cases run after a mismatch.
    EXPECT_EQ(result.out, c.out) << describe(c.args);
    EXPECT_EQ(result.err, c.err) << describe(c.args);
    EXPECT_EQ(result.status, c.status) << describe(c.args);
  }
}

TEST(Entry, ListAcceptsItsFlagsAndTreatsThoseAfterDoubleDashAsArguments) {
  test::TempDir root;
  for (const Args& args :
       {Args{"list", "-R", root.path(), "--", "-n"}, Args{"list", "-R=" + root.path(), "-y"}}) {
    test::CliResult result = test::runJux(args);
    // Status 2 would mean a flag was refused; any other status passes, so the outcome of list
    // itself is left open. After "--", -n must not be reported as a flag error.
    EXPECT_NE(result.status, 2) << describe(args);
    EXPECT_EQ(result.err, "") << describe(args);
  }
}

}  // namespace
}  // namespace jux
