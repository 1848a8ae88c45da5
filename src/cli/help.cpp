/*
 * Prints two fixed texts to standard output, the help and the version, and flushes each before
 * returning. The flag lines are written by hand and not drawn from the tables in flags.cpp, so a
 * flag added, renamed or dropped there has to be changed here as well.
 */
#include "cli/help.h"

#include <cstdio>

#include "cli/version.h"

namespace jux::cli {

namespace {

// An array and not a pointer, because printHelp takes the length from sizeof. Adjacent literals
// join into one string, so a literal without a line feed at its end runs on into the next.
constexpr char helpText[] =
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

}  // namespace

void printHelp() {
  // One less than the array's size leaves out the terminating null. Written as bytes, the text may
  // hold percent signs without escaping.
  std::fwrite(helpText, 1, sizeof helpText - 1, stdout);
  std::fflush(stdout);
}

void printVersion() {
  std::printf("Quillon Package Manager (JUX)\nVersion: %s\n", juxVer);
  std::fflush(stdout);
}

}  // namespace jux::cli
