// The way back of an upgrade where the file system cannot exchange two names
// (NFS, CIFS, vfat, exFAT and many FUSE file systems answer EINVAL), and
// where putting an old entry back fails. strace makes the faults: EINVAL for
// every RENAME_EXCHANGE, SIGKILL or EIO at the Nth rename, EIO for every
// exchange from the record's on. After each, once one more run has looked at
// the root: the old or the new version whole, the database matching the
// tree, no temporary name or journal left, and nothing outside the root
// changed.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "jux_utils/sys/fs.h"
#include "support/cli_runner.h"
#include "support/package_builder.h"
#include "support/strace_shim.h"
#include "support/superuser.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace jux {
namespace {

using test::CliResult;
using test::differences;
using test::PackageBuilder;
using test::Snapshot;
using Names = std::vector<std::string>;

// On x86_64 glibc's renameat is the renameat system call and renameat2 is
// used only with RENAME_EXCHANGE, so failing every renameat2 with EINVAL is
// a file system that cannot exchange. strace injects only into calls it
// traces.
const std::string kRenames = "trace=renameat,renameat2";
const std::string kNoExchange = "inject=renameat2:error=EINVAL";

// How many times the run made the call, as its trace shows.
int callsIn(const std::string& trace, const std::string& call) {
  int count = 0;
  const std::string text = readFile(trace).value_or("");
  for (size_t at = text.find(" " + call + "("); at != std::string::npos;
       at = text.find(" " + call + "(", at + 1))
    ++count;
  return count;
}

CliResult install(const std::string& root, const std::string& pkg,
                  const std::vector<std::string>& faults = {}, const std::string& trace = {}) {
  const std::vector<std::string> args = {"install", "-y", "-R", root, pkg};
  if (faults.empty())
    return test::runJux(args);
  return test::runJuxTraced(args, faults, trace);
}

// What the runs leave in a root: every path, the database included, but
// the small package the next run installs.
Snapshot stateOf(const std::string& root) {
  return test::snapshotOf(root, {"other.txt", "var/lib/jux/installed/other"});
}

// Temporary and aside names anywhere in the root, and anything beside
// installed/ in the database (the journal, record scratch).
void findLeftovers(const std::string& dir, const std::string& rel, Names& out) {
  for (const std::string& name : listDir(dir).value_or(Names{})) {
    if (name.starts_with(".jux-") || name.starts_with(".installed-"))
      out.push_back(rel + name);
    if (rel == "var/lib/jux/" && name != "installed")
      out.push_back(rel + name);
    auto st = lstatPath(dir + "/" + name);
    if (st && S_ISDIR(st->st_mode))
      findLeftovers(dir + "/" + name, rel + name + "/", out);
  }
}

std::string leftoversIn(const std::string& root) {
  Names left;
  findLeftovers(root, "", left);
  std::string text;
  for (const std::string& name : left)
    text += "left: " + name + "\n";
  return text;
}

class WayBackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::isRoot())
      GTEST_SKIP() << "installing needs root";
    ASSERT_TRUE(test::haveStrace()) << "strace is needed: apt-get install strace";
    writePackages();
    test::makeTree(outside);
    ASSERT_TRUE(writeFile(outside + "/victim", "victim\n", 0644));
    const std::string reference = tmp / "reference";
    test::makeTree(reference);
    ASSERT_EQ(install(reference, v1).status, 0);
    oldState = stateOf(reference);
    ASSERT_EQ(install(reference, v2).status, 0);
    newState = stateOf(reference);
    ASSERT_NE(oldState, newState);
    outsideState = test::snapshotOf(outside);
  }

  // v2 changes v1 in every way an upgrade can: a file with new contents and
  // mode, a file that turns into a link and a link into a file, an empty
  // directory that turns into a file, a hard link, a new file in a new
  // directory, a dropped file and directory, and a new record.
  void writePackages() {
    {
      PackageBuilder b;
      b.file("pkg.info", test::pkgInfoText({.version = "1.0"}));
      b.file("post_remove.sh", "echo removed 1.0\n");
      b.dir("files/a/");
      b.file("files/a/conf", "1.0 conf\n");
      b.file("files/a/tool", "1.0 tool\n", 0755);
      b.hardlink("files/a/tool.hard", "files/a/tool");
      b.symlink("files/a/was-link", "conf");
      b.file("files/a/was-file", "1.0 was-file\n");
      b.dir("files/a/was-dir/");
      b.dir("files/a/gone/");
      b.file("files/a/gone/x", "1.0 x\n");
      b.write(v1);
    }
    {
      PackageBuilder b;
      b.file("pkg.info", test::pkgInfoText({.version = "2.0"}));
      b.dir("files/a/");
      b.file("files/a/conf", "2.0 conf\n", 0600);
      b.file("files/a/tool", "2.0 tool\n", 0755);
      b.hardlink("files/a/tool.hard", "files/a/tool");
      b.file("files/a/was-link", "2.0 was-link\n");
      b.symlink("files/a/was-file", "conf");
      b.file("files/a/was-dir", "2.0 was-dir\n");
      b.dir("files/b/");
      b.file("files/b/new", "2.0 new\n");
      b.write(v2);
    }
    PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText({.name = "other"}));
    b.file("files/other.txt", "other\n");
    b.write(other);
  }

  std::string freshRootWithV1(const std::string& name) {
    const std::string root = tmp / name;
    test::makeTree(root);
    EXPECT_EQ(install(root, v1).status, 0);
    EXPECT_EQ(differences(oldState, stateOf(root)), "");
    return root;
  }

  // The root holds one version whole, and nothing else of the runs.
  void expectOneVersionWhole(const std::string& root, bool mayBeNew) {
    const Snapshot got = stateOf(root);
    if (mayBeNew && got == newState)
      return;
    EXPECT_NO_PROBLEMS(differences(oldState, got));
  }

  void expectNothingLeft(const std::string& root) {
    EXPECT_NO_PROBLEMS(leftoversIn(root));
    EXPECT_NO_PROBLEMS(differences(outsideState, test::snapshotOf(outside)));
  }

  test::TempDir tmp;
  const std::string v1 = tmp / "demo-1.0.jux";
  const std::string v2 = tmp / "demo-2.0.jux";
  const std::string other = tmp / "other-1.0.jux";
  const std::string outside = tmp / "outside";
  Snapshot oldState;
  Snapshot newState;
  Snapshot outsideState;
};

// Without exchange, an upgrade still installs the new version whole.
TEST_F(WayBackTest, AnUpgradeWithoutExchangeInstallsTheNewVersion) {
  const std::string root = freshRootWithV1("root");
  CliResult got = install(root, v2, {kRenames, kNoExchange}, tmp / "trace");
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_NO_PROBLEMS(differences(newState, stateOf(root)));
  expectNothingLeft(root);
}

// Killed before each rename of an upgrade on such a file system, or failed
// at it: the next run, on the same file system, finds the old version or the
// new one whole. A failure is taken back by the failing run itself.
TEST_F(WayBackTest, AnUpgradeWithoutExchangeStoppedAtAnyRenameLeavesOneVersionWhole) {
  const std::string baseRoot = freshRootWithV1("base");
  CliResult base = install(baseRoot, v2, {kRenames, kNoExchange}, tmp / "base.trace");
  ASSERT_EQ(base.status, 0) << base.err;
  const int renames = callsIn(tmp / "base.trace", "renameat");
  // Two for each replaced entry and two for the record.
  ASSERT_GE(renames, 10);

  for (int n = 1; n <= renames + 1; ++n) {
    for (const std::string fault : {"signal=KILL", "error=EIO"}) {
      SCOPED_TRACE(fault + " at rename " + std::to_string(n) + " of " + std::to_string(renames));
      const std::string root = freshRootWithV1("root-" + std::to_string(n));
      CliResult got = install(
          root, v2,
          {kRenames, kNoExchange, "inject=renameat:" + fault + ":when=" + std::to_string(n)},
          tmp / "run.trace");
      ASSERT_NE(got.status, 124) << "the upgrade hung";
      const bool reached = n <= renames;
      if (fault == "error=EIO" && reached) {
        EXPECT_EQ(got.status, 1) << got.err;
        // Taken back at once, by the failing run.
        EXPECT_NO_PROBLEMS(differences(oldState, stateOf(root)));
        expectNothingLeft(root);
      } else if (!reached) {
        EXPECT_EQ(got.status, 0) << got.err;
      }
      CliResult next = install(root, other, {kRenames, kNoExchange}, tmp / "next.trace");
      EXPECT_EQ(next.status, 0) << next.out << next.err;
      expectOneVersionWhole(root, fault == "signal=KILL" || !reached);
      expectNothingLeft(root);
      // And the root still works: the upgrade goes through.
      CliResult again = install(root, v2, {kRenames, kNoExchange}, tmp / "again.trace");
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_NO_PROBLEMS(differences(newState, stateOf(root)));
      (void)removeAll(root);
    }
  }
}

// Every exchange fails from the record's on, so the commit fails at the
// record and the old entries cannot be put back from their temporary names:
// they stay there, with the journal, and the next run puts them back.
TEST_F(WayBackTest, APutBackThatFailsLeavesTheOldEntriesForTheNextRun) {
  const std::string baseRoot = freshRootWithV1("base");
  CliResult base = install(baseRoot, v2, {kRenames}, tmp / "base.trace");
  ASSERT_EQ(base.status, 0) << base.err;
  // The record's exchange is the last.
  const int exchanges = callsIn(tmp / "base.trace", "renameat2");
  ASSERT_GE(exchanges, 5);

  const std::string root = freshRootWithV1("root");
  CliResult got = install(
      root, v2, {kRenames, "inject=renameat2:error=EIO:when=" + std::to_string(exchanges) + "+"},
      tmp / "run.trace");
  EXPECT_EQ(got.status, 1) << got.err;
  EXPECT_NE(got.err.find("Input/output error"), std::string::npos) << got.err;
  EXPECT_TRUE(pathExists(root + "/var/lib/jux/journal")) << "the journal goes only with the run";
  // Every old entry is still somewhere: under its name or a temporary one.
  Names left;
  findLeftovers(root, "", left);
  EXPECT_FALSE(left.empty());

  CliResult next = install(root, other);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("Rolled back the interrupted installation of package (demo)"),
            std::string::npos)
      << next.out;
  EXPECT_NO_PROBLEMS(differences(oldState, stateOf(root)));
  expectNothingLeft(root);
}

// A first install that fails after its journal began leaves no database
// directory in a root that had none, nor anything else.
TEST_F(WayBackTest, AFailedFirstInstallLeavesNoDatabaseDirectory) {
  for (const std::string fault :
       {"inject=renameat:error=EIO:when=1", "inject=mkdirat:error=ENOSPC:when=2",
        "inject=mkdirat:error=ENOSPC:when=6"}) {
    SCOPED_TRACE(fault);
    const std::string root = tmp / "first";
    test::makeTree(root);
    CliResult got = install(root, v2, {"trace=renameat,mkdirat", fault}, tmp / "first.trace");
    EXPECT_EQ(got.status, 1) << got.err;
    EXPECT_EQ(listDir(root).value_or(Names{"?"}), Names{});
    (void)removeAll(root);
  }
}

// A first install killed at its record leaves the database directory to
// the next run, which takes the install back and records its own package,
// though it looked at the database before (to ask).
TEST_F(WayBackTest, AKilledFirstInstallIsTakenBackByTheNextInstall) {
  const std::string root = tmp / "first";
  test::makeTree(root);
  CliResult killed =
      install(root, v1, {"trace=renameat", "inject=renameat:signal=KILL:when=1"}, tmp / "trace");
  ASSERT_NE(killed.status, 0);
  ASSERT_TRUE(pathExists(root + "/var/lib/jux/journal"));

  test::CliOptions asking;
  asking.input = "y\n";
  CliResult next = test::runJux({"install", "-R", root, v2}, asking);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("Rolled back the interrupted installation of package (demo)"),
            std::string::npos)
      << next.out;
  EXPECT_NO_PROBLEMS(differences(newState, stateOf(root)));
  expectNothingLeft(root);
}

// A journal that cannot grow stops the run before its next change, so every
// change made has its lines and the way back takes all of them back: many
// empty files fill no block of a small file system, but their journal does.
TEST_F(WayBackTest, AJournalThatCannotGrowStopsTheRunWithEveryChangeTakenBack) {
  PackageBuilder b;
  b.file("pkg.info", test::pkgInfoText({.version = "3.0"}));
  b.dir("files/a/");
  b.dir("files/many/");
  for (int i = 0; i < 4000; ++i)
    b.file("files/many/empty-file-with-a-long-name-" + std::to_string(i), "");
  b.write(tmp / "many.jux");
  const std::string root = tmp / "small";
  test::makeTree(root);
  test::CliOptions options;
  options.extraEnv = {std::string("J=") + test::juxBinary(), "R=" + root, "T=" + tmp.path()};
  const std::string script =
      "set -u\n"
      "mount -t tmpfs -o size=128k tmpfs \"$R\" || exit 99\n"
      "\"$J\" install -y -R \"$R\" \"$1\" >/dev/null || echo v1 failed\n"
      "snapshot() { (cd \"$R\" && find . -printf '%p %y %m %s\\n' | sort && "
      "cat var/lib/jux/installed/demo/*); }\n"
      "snapshot > \"$T/before\"\n"
      "\"$J\" install -y -R \"$R\" \"$2\" >/dev/null 2>\"$T/err\"; echo install $?\n"
      "snapshot > \"$T/after\"\n";
  CliResult got =
      test::runProgram("/usr/bin/unshare",
                       {"-m", "--", "/bin/sh", "-c", script, "sh", v1, tmp / "many.jux"}, options);

  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "install 1\n");
  const std::string err = test::maskTimestamp(test::readText(tmp / "err"));
  EXPECT_EQ(err, "<time> Could not install package\nError: write " + root +
                     "/var/lib/jux/journal: No space left on device\n");
  EXPECT_EQ(test::readText(tmp / "before"), test::readText(tmp / "after"));
}

}  // namespace
}  // namespace jux
