/*
 * Drives the jux remove subcommand against a scratch root and checks exit status, printed text and
 * what is left on disk. The fixture fakes installed packages by writing record directories by
 * hand, so most tests need no package file; one test builds and installs real packages instead. A
 * typical test puts files in the root, writes a record that lists them, runs the command, then
 * compares the output with text built from the same root path. Packages are removed without a
 * prompt when -y is given, and otherwise by answers fed through standard input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"
#include "support/cli_runner.h"
#include "support/golden.h"
#include "support/package_builder.h"
#include "support/root_invariants.h"
#include "support/superuser.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using test::CliOptions;
using test::runJux;
using test::TempDir;

// A root directory with installed-package records written the way the
// installer leaves them.
class RemoveCommandTest : public test::SuperuserTest {
 protected:
  RemoveCommandTest() { test::makeTree(root_); }

  std::string recordDir(const std::string& name) const {
    return root_ + "/var/lib/jux/installed/" + name;
  }

  // Writes the record; the listed files are stored in descending byte order.
  void installRecord(const std::string& name, std::vector<std::string> files,
                     const std::optional<std::string>& postRemove = std::nullopt) {
    // Writing over an existing record replaces info and files, but a post_remove.sh from an
    // earlier call stays when no hook is passed.
    const std::string dir = recordDir(name);
    test::makeTree(dir);
    test::writeText(dir + "/info", test::pkgInfoText({.name = name, .version = "1.2"}));
    // In descending order a path comes before its own prefixes, so contents precede their
    // directory: usr/bin/tool, then usr/bin/, then usr/. A directory is then already emptied of
    // listed entries when its own line is reached.
    std::sort(files.begin(), files.end(), std::greater<>());
    std::string list;
    for (const std::string& file : files)
      list += file + "\n";
    test::writeText(dir + "/files", list);
    if (postRemove)
      test::writeText(dir + "/post_remove.sh", *postRemove);
  }

  void writeFile(const std::string& rel) {
    std::string path = joinPath(root_, rel);
    // For a bare name such as "file" the parent is the root itself, which already exists.
    test::makeTree(path.substr(0, path.rfind('/')));
    test::writeText(path, "data");
  }

  // The text expected ahead of the prompt or the first removal line. The version is fixed at 1.2
  // to match installRecord, and the warning carries the root as an absolute path, so this does not
  // fit a run given a relative root.
  std::string display(const std::string& name) const {
    return "----------------\nname: " + name +
           "\ndescription: A test package\nversion: 1.2\narchitecture: any\ntype: "
           "binary\n----------------\nWarning: Operating in " +
           root_ + "\n";
  }

  // Uses lstat so that a dangling link still counts as present. With stat, a link left behind
  // after its target was deleted would look removed.
  bool exists(const std::string& rel) const { return lstatPath(joinPath(root_, rel)).has_value(); }

  // Must stay declared before root_, because members are initialised in declaration order and
  // root_ is built from it.
  TempDir dir_;
  const std::string root_ = dir_ / "root";
};

// Ends without a newline: with piped input no typed Enter is echoed, so the next message follows
// on the same line.
constexpr const char* kPrompt = "Do you wish to remove this package? [y\\N] ";

TEST_F(RemoveCommandTest, RemovesTheFilesThenRunsTheHookThenDropsTheRecord) {
  writeFile("usr/bin/tool");
  writeFile("usr/share/doc/tool/README");
  // Not listed in the record, so it keeps usr/share/doc, and with it usr/share and usr, from
  // becoming empty.
  writeFile("usr/share/doc/other");
  ASSERT_TRUE(makeSymlink("tool", root_ + "/usr/bin/t"));
  // The package's own links go whatever they point at, here a file that
  // stays (looked up inside the root, as an absolute target always is).
  writeFile("bin/sh");
  ASSERT_TRUE(makeSymlink("/bin/sh", root_ + "/usr/bin/sh-link"));
  // The hook writes to a relative path, so hook-saw turns up in the root only if the hook's
  // working directory is the root.
  installRecord("tool",
                {"usr/", "usr/bin/", "usr/bin/tool", "usr/bin/t", "usr/bin/sh-link", "usr/share/",
                 "usr/share/doc/", "usr/share/doc/tool/", "usr/share/doc/tool/README"},
                "echo hook ran\n"
                "{ pwd; echo \"$JUX_PKG_NAME $JUX_PKG_VERSION $JUX_PKG_TYPE\";"
                " test -e usr/bin/tool && echo present || echo gone; } > hook-saw\n");

  auto result = runJux({"remove", "-R", root_, "-y", "tool"});

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The scratch path differs between runs, so it is replaced by a fixed marker before the
  // comparison.
  test::expectGolden("remove_files_then_hook_then_record", result.out, {{root_, "<root>"}});
  // Three facts in one file: the hook ran in the root, it received the package's metadata in its
  // environment, and the files were already gone by then.
  EXPECT_EQ(test::readText(root_ + "/hook-saw"), root_ + "\ntool 1.2 binary\ngone\n");
  EXPECT_FALSE(exists("var/lib/jux/installed/tool"));
  // What is left: directories that still hold something, and what the
  // links pointed at.
  EXPECT_TRUE(exists("usr/share/doc/other"));
  EXPECT_TRUE(exists("bin/sh"));
  EXPECT_FALSE(exists("usr/bin/sh-link"));
  EXPECT_FALSE(exists("usr/bin/t"));
  EXPECT_FALSE(exists("usr/bin"));
}

TEST_F(RemoveCommandTest, FailingHookKeepsTheRecord) {
  writeFile("opt/tool");
  installRecord("tool", {"opt/tool"}, "exit 4\n");

  auto result = runJux({"remove", "-R", root_, "-y", "tool"});

  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(test::maskTimestamp(result.err),
            "<time> Could not remove package\nError: exit status 4\n");
  // The output stops after the file's line: neither the record's removal nor the success message
  // may appear once the hook has failed.
  EXPECT_EQ(result.out, display("tool") + "Removing: " + root_ + "/opt/tool\n");
  EXPECT_FALSE(exists("opt/tool"));
  EXPECT_TRUE(exists("var/lib/jux/installed/tool/info"));
}

TEST_F(RemoveCommandTest, RelativeRootStillFindsTheStoredHook) {
  writeFile("opt/tool");
  installRecord("tool", {"opt/tool"}, "pwd > hook-saw\n");

  // "root" resolves against the working directory, yet the hook itself runs inside the root. A
  // script path left relative would be looked up from there as root/var/... below the root, and
  // not be found.
  auto result = runJux({"remove", "-R", "root", "-y", "tool"}, CliOptions{.workDir = dir_.path()});

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(
      result.out.ends_with("Removing: root/opt/tool\n"
                           "Removing: root/var/lib/jux/installed/tool\n"
                           "Package (tool) was successfully removed!\n"))
      << result.out;
  EXPECT_EQ(test::readText(root_ + "/hook-saw"), root_ + "\n");
}

TEST_F(RemoveCommandTest, PipedAnswersAreTakenOnePerPrompt) {
  writeFile("a-file");
  writeFile("b-file");
  installRecord("a", {"a-file"});
  installRecord("b", {"b-file"});

  // Without -y each package asks. If the first prompt swallowed the whole pipe, b would see end of
  // input, which counts as a refusal, and would be skipped.
  auto result = runJux({"remove", "-R", root_, "a", "b"}, CliOptions{.input = "n\ny\n"});

  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, display("a") + kPrompt + "Skipping package (a)...\n" + display("b") +
                            kPrompt + "Removing: " + root_ + "/b-file\n" + "Removing: " +
                            recordDir("b") + "\n" + "Package (b) was successfully removed!\n");
  EXPECT_TRUE(exists("a-file"));
  EXPECT_TRUE(exists("var/lib/jux/installed/a/info"));
  EXPECT_FALSE(exists("var/lib/jux/installed/b"));
}

TEST_F(RemoveCommandTest, OnlyYesOrYRemoves) {
  struct Case {
    const char* input;
    bool removed;
  };
  // The empty string is end of input with no answer at all. "yess" shows that a matching prefix is
  // not enough, " yes " that surrounding blanks are ignored, and the final "y" that a missing
  // newline does no harm.
  const Case cases[] = {{"", false},   {"\n", false},     {"no\n", false}, {"yess\n", false},
                        {"Y\n", true}, {" yes \n", true}, {"y", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("answer: ") + c.input);
    // The cases share one root, so the file and its record are put back each time in case the
    // previous answer removed them.
    writeFile("file");
    installRecord("tool", {"file"});

    auto result = runJux({"remove", "-R", root_, "tool"}, CliOptions{.input = c.input});

    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(exists("file"), !c.removed);
    EXPECT_EQ(exists("var/lib/jux/installed/tool"), !c.removed);
    const std::string last =
        c.removed ? "Package (tool) was successfully removed!\n" : "Skipping package (tool)...\n";
    EXPECT_TRUE(result.out.ends_with(last)) << result.out;
  }
}

TEST_F(RemoveCommandTest, NamesWithoutARecordAreReportedAndSkipped) {
  // Decoys at the places "..", "." and "a/b" would point to if taken as names.
  const std::string decoyInfo = test::pkgInfoText({.name = "decoy"});
  test::makeTree(root_ + "/var/lib/jux/installed/a/b");
  test::writeText(root_ + "/var/lib/jux/info", decoyInfo);
  // If ".." were accepted as a name, this list would be taken for its record and keep-me would be
  // deleted.
  test::writeText(root_ + "/var/lib/jux/files", "keep-me\n");
  test::writeText(root_ + "/var/lib/jux/installed/info", decoyInfo);
  test::writeText(root_ + "/var/lib/jux/installed/a/b/info", decoyInfo);
  writeFile("keep-me");
  // A record whose info is unreadable as metadata counts as not installed.
  installRecord("broken", {"keep-me"});
  test::writeText(recordDir("broken") + "/info", "name: broken\n");
  writeFile("gone");
  installRecord("real", {"gone"});

  // The valid name comes last to show that earlier failures do not stop the run. The empty name
  // would lead to the installed directory itself, the same decoy as ".".
  auto result =
      runJux({"remove", "-R", root_, "-y", "missing", "..", ".", "a/b", "", "broken", "real"});

  EXPECT_EQ(result.status, 1) << result.err;  // the names not found fail the run
  EXPECT_EQ(result.out,
            "Package (missing) could not be found\n"
            "Package (..) could not be found\n"
            "Package (.) could not be found\n"
            "Package (a/b) could not be found\n"
            "Package () could not be found\n"
            "Package (broken) could not be found\n" +
                display("real") + "Removing: " + root_ + "/gone\n" + "Removing: " +
                recordDir("real") + "\n" + "Package (real) was successfully removed!\n");
  EXPECT_TRUE(exists("keep-me"));
  EXPECT_TRUE(exists("var/lib/jux/info"));
  EXPECT_TRUE(exists("var/lib/jux/installed/info"));
  EXPECT_TRUE(exists("var/lib/jux/installed/a/b/info"));
  EXPECT_TRUE(exists("var/lib/jux/installed/broken/info"));
}

// A path two packages list belongs to both: it goes with the last of them.
TEST_F(RemoveCommandTest, PathAnotherPackageListsStaysUntilBothAreRemoved) {
  writeFile("usr/share/common");
  writeFile("usr/bin/a");
  writeFile("usr/bin/b");
  // Both orders are tried, so the result cannot depend on which record comes first by name or was
  // written first.
  for (const std::string first : {"a", "b"}) {
    SCOPED_TRACE("removing " + first + " first");
    const std::string second = first == "a" ? "b" : "a";
    writeFile("usr/share/common");
    writeFile("usr/bin/" + first);
    writeFile("usr/bin/" + second);
    for (const std::string& name : {first, second})
      installRecord(name,
                    {"usr/", "usr/bin/", "usr/bin/" + name, "usr/share/", "usr/share/common"});

    auto one = runJux({"remove", "-R", root_, "-y", first});
    ASSERT_EQ(one.status, 0) << one.err;
    // The exact match also proves that nothing is printed for what stays: with a removed first,
    // there are lines for usr/bin/a and a's record, but none for usr/share/common or the shared
    // directories.
    EXPECT_EQ(one.out, display(first) + "Removing: " + root_ + "/usr/bin/" + first + "\n" +
                           "Removing: " + recordDir(first) + "\n" + "Package (" + first +
                           ") was successfully removed!\n");
    EXPECT_EQ(test::readText(root_ + "/usr/share/common"), "data");

    auto both = runJux({"remove", "-R", root_, "-y", second});
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_FALSE(exists("usr/share/common"));
    // With the second record gone nothing claims the directories any more, and they are empty, so
    // the whole usr tree goes.
    EXPECT_FALSE(exists("usr"));
  }
}

// A -dev package's links point into the library package's files: removing
// it takes the links, whatever they point at, and the directories only they
// kept, and leaves the library as it was.
TEST_F(RemoveCommandTest, ADevPackageTakesItsLinksIntoAnotherPackage) {
  // Builds a real package file beside the root, not in it, so the archives never show up among the
  // installed files.
  const auto package = [&](const std::string& name, const std::vector<test::Member>& members) {
    test::PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText({.name = name}));
    test::addMembers(b, members);
    const std::string path = dir_ / (name + ".jux");
    b.write(path);
    return path;
  };
  using test::D, test::F, test::L;
  const std::string lib = package("libfoo1", {D("usr/"), D("usr/lib/"), F("usr/lib/libfoo.so.1")});
  const std::string dev = package(
      "libfoo-dev", {D("usr/"), D("usr/lib/"), L("usr/lib/libfoo.so", "libfoo.so.1"),
                     D("usr/lib/pkgconfig/"), L("usr/lib/pkgconfig/foo.pc", "/usr/lib/libfoo.so.1"),
                     D("usr/include/"), F("usr/include/foo.h")});
  // Goes through the real installer, so the records removed below are the ones it writes and not
  // the fixture's imitation.
  ASSERT_EQ(runJux({"install", "-y", "-R", root_, lib, dev}).status, 0);

  auto removed = runJux({"remove", "-y", "-R", root_, "libfoo-dev"});

  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(exists("usr/lib/libfoo.so"));
  // This directory held just the dev package's own link. usr/lib, listed by both packages, has to
  // stay for the library.
  EXPECT_FALSE(exists("usr/lib/pkgconfig"));
  EXPECT_FALSE(exists("usr/include"));
  EXPECT_EQ(test::readText(root_ + "/usr/lib/libfoo.so.1"), "data");
  EXPECT_EQ(test::leftoversOf(root_, {"usr/lib/libfoo.so", "usr/lib/pkgconfig/foo.pc"}),
            std::vector<std::string>{});
}

TEST_F(RemoveCommandTest, NoNamesGiven) {
  auto result = runJux({"remove", "-R", root_});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "No packages were given\n");
}

// Runs as an ordinary user, which the suite itself may be.
class RemoveByOrdinaryUser : public RemoveCommandTest {
 protected:
  // Replaces the set-up inherited from the superuser fixture. The root is still created, since
  // that happens in the constructor.
  void SetUp() override {}
};

TEST_F(RemoveByOrdinaryUser, IsRefusedWithFailure) {
  writeFile("file");
  installRecord("tool", {"file"});
  // The second form names no package. For a superuser that is a success with its own message, so
  // failure here shows that the permission check comes first.
  for (const auto& args : {std::vector<std::string>{"remove", "-R", root_, "-y", "tool"},
                           std::vector<std::string>{"remove"}}) {
    auto result = runJux(args, CliOptions{.asNobody = true});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "This subcommand needs to be run with superuser permissions\n");
  }
  EXPECT_TRUE(exists("file"));
  EXPECT_TRUE(exists("var/lib/jux/installed/tool/info"));
}

}  // namespace
}  // namespace jux
