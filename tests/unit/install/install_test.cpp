/*
 * Exercises three steps of a package's life against throwaway roots: writing its database record,
 * working out which of its old paths may be swept, and installing it from a package file. The
 * record tests call the writer and then compare exact directory listings, so a leftover scratch
 * entry fails them as surely as a missing file. The sharing tests lay down file lists by hand,
 * then filter paths against them or carry a sweep plan through to removal. The install tests build
 * small packages and check both the error text and what reached the root.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jux_utils/package_utils/database/record_writer.h"
#include "jux_utils/package_utils/database/sweep_plan.h"
#include "jux_utils/package_utils/install/install.h"
#include "jux_utils/package_utils/root/sweep.h"
#include "jux_utils/sys/fs.h"
#include "support/package_builder.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using test::readText;
using test::writeText;
using Names = std::vector<std::string>;

class RecordWriterTest : public ::testing::Test {
 protected:
  // An empty entry gives the record directory itself, with a trailing slash, which the tests use
  // to list it and read its mode.
  std::string record(const std::string& entry) const {
    return tmp.path() + "/var/lib/jux/installed/demo/" + entry;
  }
  // A listing that fails reads as empty, so comparing with a non-empty list also catches a missing
  // database directory.
  Names databaseEntries() const { return listDir(tmp.path() + "/var/lib/jux").value_or(Names{}); }

  test::TempDir tmp;
};

TEST_F(RecordWriterTest, WritesTheRecordExactly) {
  ASSERT_TRUE(writePackageRecord(tmp.path(), "demo",
                                 {{"usr/bin/tool", "usr/bin/", "usr/"}, "name: demo\r\n", "rm x"}));
  EXPECT_EQ(readText(record("files")), "usr/bin/tool\nusr/bin/\nusr/\n");
  // The metadata goes out byte for byte: its CRLF stays and no newline is added, whereas each path
  // in the file list gets a closing newline.
  EXPECT_EQ(readText(record("info")), "name: demo\r\n");
  EXPECT_EQ(readText(record("post_remove.sh")), "rm x");
  EXPECT_EQ(listDir(record("")).value_or(Names{}), (Names{"files", "info", "post_remove.sh"}));
  EXPECT_EQ(statPath(record(""))->st_mode & 0777, 0755u);
  EXPECT_EQ(databaseEntries(), Names{"installed"});
}

TEST_F(RecordWriterTest, ReplacesTheWholeOldRecordAndLeavesNoTemporaryDirectory) {
  ASSERT_TRUE(writePackageRecord(tmp.path(), "demo", {{"old"}, "v1", "rm old"}));
  // No writer call made this file, so it vanishes only if the record directory is replaced as a
  // whole rather than file by file.
  writeText(record("stray"), "left by hand");
  // An empty path list still has to produce an empty files entry, while an absent script has to
  // leave no post_remove.sh, not even the old one.
  ASSERT_TRUE(writePackageRecord(tmp.path(), "demo", {{}, "v2", std::nullopt}));
  EXPECT_EQ(listDir(record("")).value_or(Names{}), (Names{"files", "info"}));
  EXPECT_EQ(readText(record("files")), "");
  EXPECT_EQ(readText(record("info")), "v2");
  EXPECT_EQ(databaseEntries(), Names{"installed"});
}

TEST_F(RecordWriterTest, ReplacesAPlainFileStandingInForARecord) {
  test::makeTree(tmp.path() + "/var/lib/jux/installed");
  writeText(tmp.path() + "/var/lib/jux/installed/demo", "not a record");
  ASSERT_TRUE(writePackageRecord(tmp.path(), "demo", {{"a"}, "v1", std::nullopt}));
  EXPECT_EQ(readText(record("files")), "a\n");
  EXPECT_EQ(databaseEntries(), Names{"installed"});
}

TEST_F(RecordWriterTest, RefusesNamesThatNameNoRecord) {
  // Joined to the installed directory, these would name something other than one record: "" and
  // "." the directory itself, ".." the database directory above it, "a/b" a place one level too
  // deep.
  for (const std::string name : {"", ".", "..", "a/b"}) {
    auto written = writePackageRecord(tmp.path(), name, {{}, "", std::nullopt});
    ASSERT_FALSE(written) << name;
    EXPECT_EQ(written.error().message(), "invalid package name: " + name);
  }
  // The refusal has to come before any directory is made, or var would already stand here.
  EXPECT_FALSE(pathExists(tmp.path() + "/var"));
}

// Scratch directories of other runs are the journal's: a write leaves them
// as they are, since an aside one may be the only copy of a record.
TEST_F(RecordWriterTest, LeavesScratchDirectoriesOfOtherRunsAlone) {
  const std::string db = tmp.path() + "/var/lib/jux/";
  const Names others = {".installed-old-1", ".installed-tmp-1", ".installed-tmp-x"};
  for (const std::string& name : others)
    test::makeTree(db + name + "/demo");
  ASSERT_TRUE(writePackageRecord(tmp.path(), "demo", {{}, "v1", std::nullopt}));
  // The comparison is by position: a dot sorts before a letter, so "installed" belongs after the
  // scratch names.
  Names expected = others;
  expected.push_back("installed");
  EXPECT_EQ(databaseEntries(), expected);
}

class SharedPathsTest : public ::testing::Test {
 protected:
  // Writes the list text raw, so a test can choose its spellings and line endings freely.
  void record(const std::string& name, const std::string& files) {
    test::makeTree(root / ("var/lib/jux/installed/" + name));
    writeText(root / ("var/lib/jux/installed/" + name + "/files"), files);
  }

  test::TempDir root;
};

TEST_F(SharedPathsTest, DropsFilesAnotherRecordListsInAnySpelling) {
  record("self", "usr/bin/a\nusr/bin/b\n");
  record("other", "usr/bin/\nusr//bin/./a\r\nusr/share/x\n");
  record("third", "usr/lib/c/\n");
  // Traced: usr/bin/a matches "usr//bin/./a\r" once cleaned, usr/bin/ is listed as such, and
  // usr/lib/c matches usr/lib/c/. Nobody else lists usr/bin/b, and usr/ stays because only paths
  // below it are listed, not usr/ itself. The survivors keep their input order.
  auto kept = withoutSharedPaths({"usr/bin/b", "usr/bin/a", "usr/bin/", "usr/lib/c", "usr/"},
                                 "self", root.path());
  ASSERT_TRUE(kept) << kept.error().message();
  // usr/lib/c is a directory in "third": a path one package owns as a
  // directory another must not sweep as a file. usr/bin/ is another's
  // directory too, which must stay even when it is empty.
  EXPECT_EQ(*kept, (Names{"usr/bin/b", "usr/"}));
}

// With lib -> usr/lib in the root, lib/x and usr/lib/x are one file: a
// sweep of one spelling keeps what another list reaches by the other, and
// still removes what no one else lists.
TEST_F(SharedPathsTest, KeepsWhatAnotherListReachesUnderAnotherSpelling) {
  test::makeTree(root / "usr/lib/d");
  ASSERT_EQ(::symlink("usr/lib", (root / "lib").c_str()), 0);
  for (const char* file : {"usr/lib/x", "usr/lib/y", "usr/lib/z"})
    writeText(root / file, "x");
  record("self", "lib/z\nlib/y\nlib/x\nlib/d/\n");
  record("other", "usr/lib/x\nusr/lib/d/\n");
  Root handle = Root::open(root.path());
  RecordedProgress reported;
  handle.reportTo(reported);
  Database database(handle);
  // The last argument holds the new version's paths, here in the other spelling: lib/y must be
  // recognised as usr/lib/y.
  auto plan = planSweep({"lib/z", "lib/y", "lib/x", "lib/d/"}, "self", database, {"usr/lib/y"});
  ASSERT_TRUE(plan) << plan.error().message();
  auto swept = sweepPackageFiles(plan->files, handle, plan->kept);
  const std::string& out = reported.text();
  ASSERT_TRUE(swept) << swept.error().message();
  // Only lib/z is reported, and in the spelling of the package's own list, not as usr/lib/z.
  EXPECT_EQ(out, "Removing: " + root / "lib/z" + "\n");
  EXPECT_TRUE(pathExists(root / "usr/lib/x")) << "another record lists it";
  EXPECT_TRUE(pathExists(root / "usr/lib/y")) << "the new version lists it";
  EXPECT_TRUE(pathExists(root / "usr/lib/d")) << "another record's empty directory";
}

TEST_F(SharedPathsTest, OwnRecordAndMissingDatabaseShareNothing) {
  // With no database directory the call must succeed and drop nothing; an error would turn into an
  // empty list and fail the comparison.
  EXPECT_EQ(withoutSharedPaths({"a"}, "self", root.path()).value_or(Names{}), Names{"a"});
  record("self", "a\n");
  EXPECT_EQ(withoutSharedPaths({"a"}, "self", root.path()).value_or(Names{}), Names{"a"});
}

// The library repeats the command's checks with errors of its own.
TEST(InstallPackageTest, ChecksFailWithTheirOwnErrorsUnlessForced) {
  struct Case {
    test::PkgInfoFields fields;
    std::string error;
  };
  // Each case trips a single check; the second has two missing dependencies to pin how their names
  // are joined.
  const std::vector<Case> cases = {
      {{.arch = "not-this-machine"}, "cannot install a package with a different architecture"},
      {{.depends = {"a", "b"}}, "Could not resolve all dependencies. Missing a, b"},
  };
  for (const Case& c : cases) {
    test::TempDir tmp;
    // The hook's script file stays in TMPDIR: keep it in the test's directory.
    test::makeTree(tmp / "hooks");
    test::ScopedEnv hookTmp("TMPDIR", tmp / "hooks");
    test::makeTree(tmp / "root/var/lib/jux/installed");
    test::PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText(c.fields));
    // The hook leaves a marker in the root, which shows whether a refused install got as far as
    // running it.
    b.file("pre_install.sh", "touch \"$JUX_ROOT/hook-ran\"\n");
    b.file("files/a", "a");
    b.write(tmp / "p.jux");

    Root root = Root::open(tmp / "root");
    RecordedProgress reported;
    root.reportTo(reported);
    Database database(root);
    auto refused = InstallPackage(tmp / "p.jux", database, false, false, false);
    ASSERT_FALSE(refused) << c.error;
    EXPECT_EQ(refused.error().message(), c.error);
    EXPECT_FALSE(pathExists(tmp / "root/hook-ran")) << c.error;

    // Only the third argument differs from the refused call. Using the same root and package also
    // shows that the refusal left both fit for an install.
    auto forced = InstallPackage(tmp / "p.jux", database, true, false, false);
    EXPECT_TRUE(forced) << (forced ? "" : forced.error().message());
    EXPECT_EQ(readText(tmp / "root/a"), "a");
  }
}

TEST(InstallPackageTest, MissingPackageFileIsNotFound) {
  test::TempDir tmp;
  // This call passes a root path where the test above passes a Database.
  auto missing = InstallPackage(tmp / "none.jux", tmp.path(), false, false, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + tmp / "none.jux" + ": No such file or directory");
}

}  // namespace
}  // namespace jux
