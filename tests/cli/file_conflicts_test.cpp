// A package whose files another installed package owns is refused before
// anything changes, unless -f is given; then the new file wins and both
// records list it. Directories shared by packages, and a package's own
// files on an upgrade, are no conflict.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_runner.h"
#include "support/package_builder.h"
#include "support/root_invariants.h"
#include "support/superuser.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace jux {
namespace {

using test::CliResult;
using test::D;
using test::describeInRoot;
using test::F;
using test::L;
using test::Member;
using Names = std::vector<std::string>;

// One fresh root with its packages for one case. The package files are written beside the root and
// not in it, so building one never shows up in a snapshot of the root.
class Roots {
 public:
  Roots() { test::makeTree(root); }

  // The version is part of the file name: a at 1 and a at 2 become a-1.jux and a-2.jux, so the
  // second package of an upgrade does not overwrite the first.
  std::string package(const std::string& name, const std::string& version,
                      const std::vector<Member>& members) {
    test::PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText({.name = name, .version = version}));
    test::addMembers(b, members);
    const std::string path = tmp / (name + "-" + version + ".jux");
    b.write(path);
    return path;
  }

  CliResult install(const std::string& pkg, bool force = false) {
    std::vector<std::string> args = {"install", "-y", "-R", root};
    if (force)
      args.push_back("-f");
    args.push_back(pkg);
    return test::runJux(args);
  }

  test::TempDir tmp;
  // Built from tmp, so tmp must stay declared above it: members are initialized in the order of
  // their declaration.
  const std::string root = tmp / "root";
};

struct ConflictCase {
  const char* what;
  std::vector<Member> first;  // installed as package a
  std::string secondName;     // b, or a again for an upgrade
  std::vector<Member> second;
  // Pasted unchanged between the heading and the closing sentence of the refusal, so each line
  // needs its two leading spaces and its line feed.
  std::string conflicts;  // the lines naming the conflicting paths; empty: none
  const char* path;       // where the outcome shows
  // Empty means that the package is refused even with -f. Where conflicts is empty, this is the
  // outcome of the plain install, because no forced one is run.
  std::string forced;     // describeInRoot of path once the second is installed
};

class FileConflicts : public test::SuperuserTest {};

TEST_F(FileConflicts, RefusesAnotherPackagesFilesUnlessForced) {
  // In the spelling case a lays down lib as a link to usr/lib, so b's lib/libz.so.1 and a's
  // usr/lib/libz.so.1 are one file. The message names b's spelling first and a's recorded one
  // after "as"; comparing the paths as text would miss the conflict.
  const ConflictCase cases[] = {
      {"one shared regular file",
       {D("usr/"), D("usr/bin/"), F("usr/bin/tool", "a")},
       "b",
       {D("usr/"), D("usr/bin/"), F("usr/bin/tool", "b"), F("usr/bin/other", "b")},
       "  usr/bin/tool (owned by a)\n",
       "usr/bin/tool",
       "file b"},
      {"one shared symbolic link",
       {D("usr/"), D("usr/lib/"), L("usr/lib/libfoo.so", "libfoo.so.1")},
       "b",
       {D("usr/"), D("usr/lib/"), L("usr/lib/libfoo.so", "libfoo.so.2")},
       "  usr/lib/libfoo.so (owned by a)\n",
       "usr/lib/libfoo.so",
       "link libfoo.so.2"},
      {"a file where the other has a directory",
       {D("opt/"), D("opt/x/")},
       "b",
       {D("opt/"), F("opt/x", "b")},
       "  opt/x (owned by a)\n",
       "opt/x",
       "file b"},
      {"a directory where the other has a file",
       {D("opt/"), F("opt/x", "a")},
       "b",
       {D("opt/"), D("opt/x/"), F("opt/x/y", "b")},
       "  opt/x (owned by a)\n",
       "opt/x",
       ""},  // even forced, nothing may be laid into a file
      {"a path laid down as a directory and then as a file counts as the file",
       {D("opt/"), D("opt/x/")},
       "b",
       {D("opt/"), D("opt/x/"), F("opt/x", "b")},
       "  opt/x (owned by a)\n",
       "opt/x",
       "file b"},
      {"the same file under another spelling",
       {D("usr/"), D("usr/lib/"), L("lib", "usr/lib"), F("usr/lib/libz.so.1", "a")},
       "b",
       {D("lib/"), F("lib/libz.so.1", "b")},
       "  lib/libz.so.1 (owned by a as usr/lib/libz.so.1)\n",
       "usr/lib/libz.so.1",
       "file b"},
      {"shared directories",
       {D("usr/"), D("usr/share/")},
       "b",
       {D("usr/"), D("usr/share/"), F("usr/share/b", "b")},
       "",
       "usr/share/b",
       "file b"},
      {"an upgrade over its own files",
       {D("usr/"), D("usr/bin/"), F("usr/bin/tool", "a 1")},
       "a",
       {D("usr/"), D("usr/bin/"), F("usr/bin/tool", "a 2")},
       "",
       "usr/bin/tool",
       "file a 2"},
  };
  for (const ConflictCase& c : cases) {
    SCOPED_TRACE(c.what);
    Roots r;
    ASSERT_EQ(r.install(r.package("a", "1", c.first)).status, 0);
    const std::string second = r.package(c.secondName, "2", c.second);
    // Taken once the first package is in and before the second is tried, so any difference found
    // later is the work of a refused run.
    const test::Snapshot before = test::snapshotOf(r.root);

    CliResult got = r.install(second);
    if (c.conflicts.empty()) {
      EXPECT_EQ(got.status, 0) << got.out << got.err;
      EXPECT_EQ(describeInRoot(r.root, c.path), c.forced);
      continue;
    }
    EXPECT_EQ(got.status, 1) << got.err;
    EXPECT_EQ(got.err, "");
    // Only the end of the output is compared: the list of paths and the refusal must be the last
    // things printed.
    EXPECT_TRUE(got.out.ends_with(
        "files that other packages own:\n" + c.conflicts + "skipping... cannot install package (" +
        c.secondName +
        ") over files of other packages: remove them first, or use -f to install over them\n"))
        << got.out;
    EXPECT_EQ(test::differences(before, test::snapshotOf(r.root)), "") << "a refused install";

    CliResult forced = r.install(second, true);
    // -f overrides ownership, not what the tree can hold. This failure too must leave the root as
    // the snapshot has it.
    if (c.forced.empty()) {
      EXPECT_EQ(forced.status, 1);
      EXPECT_EQ(test::differences(before, test::snapshotOf(r.root)), "");
      continue;
    }
    EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
    EXPECT_EQ(describeInRoot(r.root, c.path), c.forced);
    // Only cases with b as the second package get here, since the upgrade has no conflicts and
    // left the round above. The loser keeps its record although its file was replaced.
    EXPECT_EQ(test::recordNames(r.root), (Names{"a", "b"}));
  }
}

// Later files are still installed, and the run ends with the failure.
TEST_F(FileConflicts, TheRunGoesOnAfterARefusedPackage) {
  Roots r;
  ASSERT_EQ(r.install(r.package("a", "1", {F("tool", "a")})).status, 0);
  // b meets the file of a and is refused, while c shares no path with either. One run takes both,
  // so its status has to report the failure of b after c succeeded.
  CliResult got = test::runJux({"install", "-y", "-R", r.root, r.package("b", "1", {F("tool")}),
                                r.package("c", "1", {F("other")})});
  EXPECT_EQ(got.status, 1);
  EXPECT_NE(got.out.find("Package (c) was successfully installed!\n"), std::string::npos);
  EXPECT_EQ(test::recordNames(r.root), (Names{"a", "c"}));
}

}  // namespace
}  // namespace jux
