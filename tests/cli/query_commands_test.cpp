#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/cli_runner.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using test::CliOptions;
using test::CliResult;
using test::makeTree;
using test::maskTimestamp;
using test::runJux;
using test::TempDir;
using test::writeText;

// The url value holds colons of its own, so it comes through whole only if a line is split at its
// first separator.
const char* const kInfoA =
    "name: a\ndescription: first\nversion: 1.0\narchitecture: any\ntype: source\n"
    "url: https://a.example/x:1\nmake_depends: gcc, make\n";
// Display order differs from stored order: url moves ahead of architecture. List fields gain a
// count and lose the blanks after commas, so "gcc, make" becomes "(2): gcc,make".
const char* const kDisplayA =
    "----------------\n"
    "name: a\ndescription: first\nversion: 1.0\nurl: https://a.example/x:1\n"
    "architecture: any\ntype: source\nmake_depends (2): gcc,make\n";
const char* const kInfoB =
    "name: b\ndescription: second\nversion: 2\narchitecture: x86_64\ntype: binary\n"
    "depends: a\n";
const char* const kDisplayB =
    "----------------\n"
    "name: b\ndescription: second\nversion: 2\narchitecture: x86_64\ntype: binary\n"
    "depends (1): a\n";
const char* const kClosing = "----------------\n";

// Writes the record straight into the database, without jux install. In files, each line is a path
// relative to the root, and directories end in a slash.
void writeRecord(const std::string& root, const std::string& name, const std::string& info,
                 const std::string& files) {
  const std::string dir = root + "/var/lib/jux/installed/" + name;
  makeTree(dir);
  writeText(dir + "/info", info);
  writeText(dir + "/files", files);
}

// An empty fatalMessage demands an empty stderr; otherwise stderr must be the masked timestamp
// followed by the message. "Could not be found" lines belong in out, since they are expected on
// stdout even when the status is 1.
void expectOutput(const CliResult& result, const std::string& out, int status = 0,
                  const std::string& fatalMessage = "") {
  EXPECT_EQ(result.out, out);
  EXPECT_EQ(result.status, status);
  EXPECT_EQ(maskTimestamp(result.err), fatalMessage.empty() ? "" : "<time> " + fatalMessage);
}

TEST(InfoCommand, ClosesTheRunOnlyAfterAFoundLastArgument) {
  TempDir root;
  writeRecord(root.path(), "a", kInfoA, "");
  writeRecord(root.path(), "b", kInfoB, "");
  const std::string missing = "Package (zz) could not be found\n";
  // A name that is not installed fails the run; the others are still shown.
  expectOutput(runJux({"info", "-R", root.path(), "a", "zz"}), kDisplayA + missing, 1);
  expectOutput(runJux({"info", "-R", root.path(), "zz", "a"}), missing + kDisplayA + kClosing, 1);
  // Packages appear in argument order, b before a, not sorted.
  expectOutput(runJux({"info", "-R=" + root.path(), "b", "a"}),
               std::string(kDisplayB) + kDisplayA + kClosing);
  expectOutput(runJux({"info", "-R", root.path()}), "No packages were given\n");
}

TEST(ListCommand, EmptyDatabaseSaysSoWhateverTheFlags) {
  TempDir root;
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, {"-n"}, {"-l"}, {"-v"}, {"-n", "-l"}}) {
    std::vector<std::string> args = {"list", "-R", root.path()};
    args.insert(args.end(), flags.begin(), flags.end());
    expectOutput(runJux(args), "No packages have been installed\n");
  }
}

TEST(ListCommand, ShowsCountNamesOrDisplays) {
  TempDir root;
  writeRecord(root.path(), "b", kInfoB, "");
  writeRecord(root.path(), "a", kInfoA, "");
  // Records were written b first, yet the output is sorted by name.
  expectOutput(runJux({"list", "-R", root.path()}), std::string(kDisplayA) + kDisplayB + kClosing);
  // A stray entry counts as a package that cannot be shown; it comes last, so
  // no closing line.
  writeText(root.path() + "/var/lib/jux/installed/c", "");
  // Unlike info, list keeps status 0 when a package cannot be shown.
  expectOutput(runJux({"list", "-R", root.path()}),
               std::string(kDisplayA) + kDisplayB + "Package (c) could not be found\n");
  expectOutput(runJux({"list", "-R", root.path(), "-n"}), "3\n");
  expectOutput(runJux({"list", "-R", root.path(), "-l"}), "a\nb\nc\n");
  // With both flags the count wins over the names.
  expectOutput(runJux({"list", "-R", root.path(), "-l", "-n"}), "3\n");
}

TEST(ListCommand, ShowsNamesWithVersions) {
  TempDir root;
  writeRecord(root.path(), "b", kInfoB, "");
  writeRecord(root.path(), "a", kInfoA, "");
  writeRecord(root.path(), "damaged", "not: a record\n", "");
  const std::string listed = "a 1.0\nb 2\nPackage (damaged) could not be found\n";
  expectOutput(runJux({"list", "-R", root.path(), "-v"}), listed);
  // -v shows more than -l, and -n still wins over both.
  expectOutput(runJux({"list", "-R", root.path(), "-l", "-v"}), listed);
  expectOutput(runJux({"list", "-R", root.path(), "-v", "-n"}), "3\n");
}

// The paths of each named package, as its list records them, and nothing
// else on standard output, so that the list can be handed on.
TEST(InfoCommand, ListsThePathsOfEachPackage) {
  TempDir root;
  writeRecord(root.path(), "a", kInfoA, "usr/bin/a\nusr/bin/\nusr/\n");
  writeRecord(root.path(), "b", kInfoB, "etc/b.conf\r\netc/\n");
  writeRecord(root.path(), "empty", kInfoA, "");
  const CliResult result = runJux({"info", "-p", "-R", root.path(), "b", "zz", "empty", "a"});
  EXPECT_EQ(result.out, "etc/b.conf\netc/\nusr/bin/a\nusr/bin/\nusr/\n");
  EXPECT_EQ(result.err, "Package (zz) could not be found\n");
  EXPECT_EQ(result.status, 1);
  // A list that cannot be given whole is no empty list.
  writeRecord(root.path(), "fifo", kInfoA, "");
  const std::string fifo = root.path() + "/var/lib/jux/installed/fifo/files";
  ASSERT_EQ(::unlink(fifo.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const CliResult damaged = runJux({"info", "-p", "-R", root.path(), "fifo", "a"});
  EXPECT_EQ(damaged.out, "usr/bin/a\nusr/bin/\nusr/\n");
  EXPECT_EQ(damaged.err, "Package (fifo) has a damaged record: its files were not listed\n");
  EXPECT_EQ(damaged.status, 1);
  expectOutput(runJux({"info", "-R", root.path(), "-p"}), "No packages were given\n");
  // The flag belongs to info alone.
  EXPECT_EQ(runJux({"list", "-p", "-R", root.path()}).status, 2);
}

TEST(ListCommand, UnreadableDatabaseIsFatal) {
  TempDir root;
  makeTree(root.path() + "/var/lib/jux");
  const std::string installed = root.path() + "/var/lib/jux/installed";
  // A regular file where the directory belongs makes the open fail with "Not a directory", which
  // must not be mistaken for an empty database.
  writeText(installed, "");
  expectOutput(
      runJux({"list", "-R", root.path(), "-l"}), "", 1,
      "Could not get installed packages\nError: open " + installed + ": Not a directory\n");
}

class FileCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makeTree(r("usr/bin"));
    makeTree(r("etc"));
    writeText(r("usr/bin/foo"), "");
    writeText(r("etc/shared.conf"), "");
    // The target is relative, so the link resolves inside the temporary root. A failed ASSERT here
    // also keeps the test body from running.
    ASSERT_EQ(::symlink("usr/bin", r("bin").c_str()), 0);
    writeRecord(root.path(), "b", kInfoB, "usr/bin/foo\nusr/bin/\netc/shared.conf\nbin/\n");
    // The CRLF line endings are deliberate: a must still be found as an owner, so the carriage
    // return cannot be part of the path compared.
    writeRecord(root.path(), "a", kInfoA, "etc/shared.conf\r\netc/\r\n");
  }
  std::string r(const std::string& relative) const { return root.path() + "/" + relative; }
  CliResult file(const std::vector<std::string>& paths, const CliOptions& options = {}) {
    std::vector<std::string> args = {"file", "-R", root.path()};
    args.insert(args.end(), paths.begin(), paths.end());
    return runJux(args, options);
  }

  TempDir root;
};

TEST_F(FileCommandTest, NamesTheOwnersOfEachPath) {
  // Paths are cleaned as text before lookup: etc//./x/../ becomes etc although x does not exist.
  // Directories then get a trailing slash to match the records. The link bin is answered as bin/,
  // not as its target usr/bin/, and an unowned path still gives status 0.
  expectOutput(file({r("usr/bin/foo"), r("usr/bin"), r("bin"), r("etc/shared.conf"),
                     r("etc//./x/../"), r("usr")}),
               "usr/bin/foo is managed by the following packages:\n- b\n"
               "usr/bin/ is managed by the following packages:\n- b\n"
               "bin/ is managed by the following packages:\n- b\n"
               "etc/shared.conf is managed by the following packages:\n- a\n- b\n"
               "etc/ is managed by the following packages:\n- a\n"
               "usr/ is not managed by any packages\n");
  // The same path twice, among others, is answered twice.
  expectOutput(file({r("bin"), r("usr/bin/foo"), r("bin")}),
               "bin/ is managed by the following packages:\n- b\n"
               "usr/bin/foo is managed by the following packages:\n- b\n"
               "bin/ is managed by the following packages:\n- b\n");
  expectOutput(runJux({"file", "-R", root.path()}),
               "No files were given to get which packages manage it\n");
}

TEST_F(FileCommandTest, StopsAtAPathThatDoesNotExist) {
  // Answers printed before the failure stay on stdout, while etc, after it, gets none. The message
  // shows the cleaned absolute path.
  expectOutput(file({r("usr/bin/foo"), r("usr/./nope/"), r("etc")}),
               "usr/bin/foo is managed by the following packages:\n- b\n", 1,
               r("usr/nope") + " does not exist!\n");
  // Here foo is a regular file, so the lookup fails on a non-directory component; that is reported
  // as not existing too.
  expectOutput(file({r("usr/bin/foo/x")}), "", 1, r("usr/bin/foo/x") + " does not exist!\n");
}

TEST_F(FileCommandTest, RelativeArgumentsFollowTheLogicalWorkingDirectory) {
  ASSERT_EQ(::symlink("usr", r("link").c_str()), 0);
  writeRecord(root.path(), "c", kInfoA, "link/bin/\n");
  const CliOptions throughLink{.workDir = r("link"), .extraEnv = {"PWD=" + r("link")}};
  expectOutput(file({"bin", "./bin/../bin/foo"}, throughLink),
               "link/bin/ is managed by the following packages:\n- b (as usr/bin/)\n- c\n"
               "link/bin/foo is managed by the following packages:\n- b (as usr/bin/foo)\n");
  // A PWD that names another directory is not believed.
  const std::string physical =
      "usr/bin/ is managed by the following packages:\n- b\n- c (as link/bin/)\n";
  const CliOptions stalePwd{.workDir = r("link"), .extraEnv = {"PWD=" + r("etc")}};
  expectOutput(file({"bin"}, stalePwd), physical);
  const CliOptions relativePwd{.workDir = r("link"), .extraEnv = {"PWD=link"}};
  expectOutput(file({"bin"}, relativePwd), physical);
}

TEST_F(FileCommandTest, RelativeArgumentNeedsAWorkingDirectory) {
  // In the wrapper, sh takes the directory as $0 and the jux command line as "$@"; exec lets jux
  // replace the shell, so its status is the one checked.
  makeTree(r("gone"));
  // The shell enters the directory and removes it before starting jux.
  const CliOptions removedCwd{
      .extraEnv = {"PWD=" + r("gone")},
      .wrapper = {"/bin/sh", "-c", "cd \"$0\" && rmdir \"$0\" && exec \"$@\"", r("gone")}};
  // The absolute path is answered first, as only ./x needs the working directory.
  expectOutput(file({r("usr/bin/foo"), "./x"}, removedCwd),
               "usr/bin/foo is managed by the following packages:\n- b\n", 1,
               "Could not get absolute path of ./x\n");
}

// A path is owned by every record listing a path that names the same object
// in the root, whatever the spelling: on a usr-merged root bin/bash and
// usr/bin/bash are one file.
TEST_F(FileCommandTest, OwnersAreFoundByWhatTheirPathsNameInTheRoot) {
  writeText(r("usr/bin/bash"), "");
  makeTree(r("usr/lib"));
  writeText(r("usr/lib/bash"), "");
  writeText(r("usr/lib/x"), "");
  // Absolute, as Debian makes it: resolved inside the root, not on the host.
  ASSERT_EQ(::symlink("/usr/lib", r("lib").c_str()), 0);
  writeRecord(root.path(), "bash", kInfoA, "lib/x\nbin/bash\n");
  // Installed over it with -f under the other spelling.
  writeRecord(root.path(), "bash-forced", kInfoA, "usr/bin/bash\n");
  // Spelt uncleanly by an older record, whose lines are read cleaned.
  writeRecord(root.path(), "old", kInfoA, "usr//lib/./x\n");
  // The same name elsewhere, or in a tree that is not there, is no owner.
  writeRecord(root.path(), "other", kInfoA, "usr/lib/bash\nopt/gone/bin/bash\nbin/bash/\n");
  // The link itself, which a directory asked about through it is too.
  writeRecord(root.path(), "usrmerge", kInfoA, "lib\n");
  expectOutput(
      file({r("usr/bin/bash"), r("bin/bash"), r("usr/lib/x"), r("lib")}),
      "usr/bin/bash is managed by the following packages:\n- bash (as bin/bash)\n- bash-forced\n"
      "bin/bash is managed by the following packages:\n- bash\n- bash-forced (as usr/bin/bash)\n"
      "usr/lib/x is managed by the following packages:\n- bash (as lib/x)\n- old\n"
      "lib/ is managed by the following packages:\n- usrmerge (as lib)\n");
}

// One pass answers many paths at once, over enough records to be read on
// several threads, the missing trees of some passed over without hiding
// their neighbours.
TEST_F(FileCommandTest, AnswersAHundredPathsInOnePass) {
  std::vector<std::string> paths;
  std::string expected;
  for (int k = 0; k < 150; ++k) {
    const std::string pkg = "pkg-" + std::to_string(1000 + k);
    const std::string tool = "tool-" + std::to_string(k);
    writeRecord(root.path(), pkg, kInfoA,
                "usr/share/" + pkg + "/gone/f\nusr/share/" + pkg + "x/f\nbin/" + tool + "\n");
    if (k % 3 == 2 || paths.size() == 100)
      continue;  // its tree is gone
    makeTree(r("usr/share/" + pkg + "x"));
    writeText(r("usr/share/" + pkg + "x/f"), "");
    writeText(r("usr/bin/" + tool), "");
    if (k % 2 == 0) {
      paths.push_back(r("usr/bin/" + tool));
      expected += "usr/bin/" + tool + " is managed by the following packages:\n- " + pkg +
                  " (as bin/" + tool + ")\n";
    } else {
      paths.push_back(r("usr/share/" + pkg + "x/f"));
      expected += "usr/share/" + pkg + "x/f is managed by the following packages:\n- " + pkg + "\n";
    }
  }
  ASSERT_EQ(paths.size(), 100u);
  paths.push_back(r("usr/share"));
  expected += "usr/share/ is not managed by any packages\n";
  expectOutput(file(paths), expected);
}

TEST(FileCommand, RootIsMatchedByItsExactText) {
  TempDir top;
  makeTree(top / "r");
  makeTree(top / "rx/a");
  const std::string relativeRootFailure =
      "Could not get relative path of " + top.path() + "/r to root path\n";
  struct Case {
    const char* what;
    std::string root;
    std::string path;
    std::string out;
    std::string fatalMessage;
  };
  // The path is cleaned but the root is not, so "r/" fails against "r". In the first case, rx
  // merely begins with the same letters as r, so the result must climb out with "../".
  const Case cases[] = {
      {"sibling with the root as prefix", top / "r", top / "rx/a",
       "../rx/a/ is not managed by any packages\n", ""},
      {"the root itself", top / "r", top / "r", "./ is not managed by any packages\n", ""},
      {"root with a trailing slash", top / "r/", top / "r", "", relativeRootFailure},
      {"relative root", "sysroot", top / "r", "", relativeRootFailure},
      {"empty root", "", top / "r", "", relativeRootFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expectOutput(runJux({"file", "-R=" + c.root, c.path}, {.workDir = top.path()}), c.out,
                 c.fatalMessage.empty() ? 0 : 1, c.fatalMessage);
  }
}

TEST_F(FileCommandTest, UnreadableStatusIsFatalWithItsReason) {
  // With asNobody, jux may run as a user other than the root's owner, who needs search permission
  // to reach usr/bin/foo.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  makeTree(r("secret"));
  // Readable but not searchable, for its owner too: the suite may run as
  // the ordinary user that owns it.
  ASSERT_EQ(::chmod(r("secret").c_str(), 0600), 0);
  // Superuser rights would bypass the mode of secret, hence asNobody. The denial must be reported
  // as such, not as a path that does not exist.
  expectOutput(file({r("usr/bin/foo"), r("secret/x")}, {.asNobody = true}),
               "usr/bin/foo is managed by the following packages:\n- b\n", 1,
               "stat " + r("secret/x") + ": Permission denied\n");
}

}  // namespace
}  // namespace jux
