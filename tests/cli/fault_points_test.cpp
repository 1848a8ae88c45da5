// Upgrades that fail part way, and packages refused before they start. A
// failure injected by strace into the Nth write, rename, link, directory,
// symbolic link or sync of an upgrade, at sampled N, or a real file system
// filling up, must leave the root exactly as it was and exit with status 1.
// A package whose fault only shows late in the archive is refused before its
// pre hook runs, with the root untouched.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "jux_utils/sys/fs.h"
#include "support/cli_runner.h"
#include "support/package_builder.h"
#include "support/raw_tar.h"
#include "support/root_invariants.h"
#include "support/strace_shim.h"
#include "support/superuser.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace jux {
namespace {

using test::CliOptions;
using test::CliResult;
using test::gnuSparseMember;
using test::PackageBuilder;
using test::paxSparseMember;
using test::withRawMembers;
using Names = std::vector<std::string>;
using test::differences;
using test::Snapshot;
using test::snapshotOf;

// Used untraced for the starting states of both halves of this file; in the FailedInstallTest
// cases it is also the run under test.
CliResult install(const std::string& root, const std::string& pkg) {
  return test::runJux({"install", "-y", "-R", root, pkg});
}

using test::haveStrace;
using test::kStrace;
using test::mostCallsOfOneKind;
using test::tracedOptions;

// ---------------------------------------------------------------------------
// Injected faults.

// v1 and v2 of a package that an upgrade changes in every way it can: files
// with new contents and modes, dropped files and a dropped directory, new
// files in new directories, a link that points elsewhere, a file that turns
// into a link and a link that turns into a file, and hard links.
void writeUpgradePackages(const std::string& v1, const std::string& v2) {
  {
    PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText({.version = "1.0"}));
    b.file("post_remove.sh", "echo removed 1.0\n");
    b.dir("files/a/");
    // v1 has f0 to f19 here and v2 has f0 to f24, so an upgrade replaces twenty files and creates
    // five.
    for (int i = 0; i < 20; ++i)
      b.file("files/a/f" + std::to_string(i), "1.0 f" + std::to_string(i) + "\n");
    b.file("files/a/tool", "#!/bin/sh\necho 1.0\n", 0755);
    // Both versions carry this pair of names, so the upgrade has to replace a file that is already
    // linked twice.
    b.hardlink("files/a/tool.hard", "files/a/tool");
    b.symlink("files/a/link", "f0");
    b.symlink("files/a/was-link", "f1");
    b.file("files/a/was-file", "1.0 was-file\n");
    b.dir("files/a/b/");
    for (int i = 0; i < 10; ++i)
      b.file("files/a/b/g" + std::to_string(i), "1.0 g" + std::to_string(i) + "\n");
    b.dir("files/a/b/gone/");
    b.file("files/a/b/gone/x", "1.0 x\n");
    b.dir("files/keep/");
    b.file("files/keep/same", "unchanged\n");
    b.write(v1);
  }
  PackageBuilder b;
  b.file("pkg.info", test::pkgInfoText({.version = "2.0"}));
  b.file("post_remove.sh", "echo removed 2.0\n");
  b.dir("files/a/");
  // f3 is the one file here whose mode changes along with its contents, from the default to 0600.
  for (int i = 0; i < 25; ++i)
    b.file("files/a/f" + std::to_string(i), "2.0 f" + std::to_string(i) + "\n",
           i == 3 ? 0600 : 0644);
  b.file("files/a/tool", "#!/bin/sh\necho 2.0\n", 0755);
  b.hardlink("files/a/tool.hard", "files/a/tool");
  b.symlink("files/a/link", "f1");
  // This name and the next swap types between the versions: was-link goes from symbolic link to
  // file, was-file from file to symbolic link.
  b.file("files/a/was-link", "2.0 was-link\n");
  b.symlink("files/a/was-file", "f2");
  b.dir("files/a/b/");
  // Stops at g4 where v1 went on to g9, so g5 to g9 are dropped, as is the directory gone with its
  // file x.
  for (int i = 0; i < 5; ++i)
    b.file("files/a/b/g" + std::to_string(i), "2.0 g" + std::to_string(i) + "\n");
  b.dir("files/c/");
  b.dir("files/c/d/");
  for (int i = 0; i < 5; ++i)
    b.file("files/c/d/h" + std::to_string(i), "2.0 h" + std::to_string(i) + "\n");
  // A third name for the tool, in a directory that v1 does not have, so the link crosses
  // directories.
  b.hardlink("files/c/tool", "files/a/tool");
  b.symlink("files/c/link", "../a/f2");
  b.dir("files/keep/");
  // Same contents in both versions, so a change to this file after a failed or finished upgrade
  // shows up as a difference.
  b.file("files/keep/same", "unchanged\n");
  b.write(v2);
}

// One parameter of the suite. The syscalls string both selects what strace records and names the
// calls the fault may hit, so calls counted in the clean run are the same kinds that later get a
// fault.
struct FaultKind {
  const char* name;
  const char* syscalls;  // as strace's -e trace= takes them
  const char* error;
};

// googletest finds this by argument-dependent lookup and shows the name in its messages; without
// it the parameter would be printed as raw bytes.
void PrintTo(const FaultKind& kind, std::ostream* os) {
  *os << kind.name;
}

class FaultPointsTest : public ::testing::TestWithParam<FaultKind> {
 protected:
  // Takes one reference root through v1 and then v2 and snapshots each stage. The test compares
  // other roots with these two states, so whatever a snapshot holds must not depend on which root
  // it was taken from.
  void SetUp() override {
    if (!test::isRoot())
      GTEST_SKIP() << "installing needs root";
    // A missing strace is a failure, not a skip, so the suite cannot pass unnoticed without
    // injecting a fault. A fatal failure in SetUp also keeps the test body from running.
    ASSERT_TRUE(haveStrace()) << "strace is needed: apt-get install strace";
    writeUpgradePackages(v1, v2);
    const std::string reference = tmp / "reference";
    test::makeTree(reference);
    ASSERT_EQ(install(reference, v1).status, 0);
    oldState = snapshotOf(reference);
    ASSERT_EQ(install(reference, v2).status, 0);
    newState = snapshotOf(reference);
    // If the two states were equal, a root left upgraded could not be told from one left alone,
    // and the comparisons below would prove nothing.
    ASSERT_NE(oldState, newState);
  }

  // The upgrade under strace, with the fault at the Nth call (0: none).
  CliResult upgradeTraced(const std::string& root, const std::string& trace, int nth) {
    const FaultKind& kind = GetParam();
    // timeout ends a run that hangs on its fault.
    std::vector<std::string> args = {"-k", "5", "60", kStrace, "-f", "-qq", "-y", "-o", trace};
    // Signal reports are turned off and the trace is limited to the chosen calls, because the test
    // reads this file line by line to count calls and find the injected one.
    args.insert(args.end(), {"-e", "signal=none", "-e", std::string("trace=") + kind.syscalls});
    // For RenameIoError with nth 7 this adds "inject=rename,renameat,renameat2:error=EIO:when=7".
    // A plain number after when= hits that one call and lets later ones through, so whatever jux
    // does to undo its work runs without further faults.
    if (nth > 0) {
      args.push_back("-e");
      args.push_back(std::string("inject=") + kind.syscalls + ":error=" + kind.error +
                     ":when=" + std::to_string(nth));
    }
    for (const char* arg : {test::juxBinary(), "install", "-y", "-R"})
      args.push_back(arg);
    args.push_back(root);
    args.push_back(v2);
    return test::runProgram("/usr/bin/timeout", args, tracedOptions());
  }

  // Must stay above v1 and v2: members are initialised in declaration order, and both paths are
  // built from it.
  test::TempDir tmp;
  const std::string v1 = tmp / "demo-1.0.jux";
  const std::string v2 = tmp / "demo-2.0.jux";
  Snapshot oldState;
  Snapshot newState;
};

// Each sampled call gets its own root with v1 in it and one upgrade with one fault. The trace then
// tells where the fault landed, and that decides which end state is allowed.
TEST_P(FaultPointsTest, AFailedCallAnywhereInAnUpgradeLeavesTheRootAsItWas) {
  const FaultKind& kind = GetParam();
  // Count the calls of an upgrade without faults, to sample ~20 of them.
  const std::string baseRoot = tmp / "base";
  test::makeTree(baseRoot);
  ASSERT_EQ(install(baseRoot, v1).status, 0);
  CliResult base = upgradeTraced(baseRoot, tmp / "base.trace", 0);
  ASSERT_EQ(base.status, 0) << base.err;
  const int calls = mostCallsOfOneKind(readFile(tmp / "base.trace").value_or(""));
  ASSERT_GT(calls, 0) << "the upgrade makes no call of " << kind.syscalls;
  // Rounds calls / 20 to the nearest whole number, but never below 1. With 130 calls the step is
  // 140 / 20 = 7, giving 1, 8, ... 127. With fewer than 30 calls the step is 1 and each call is
  // tried.
  const int step = std::max(1, (calls + 10) / 20);
  std::vector<int> points;
  for (int n = 1; n <= calls; n += step)
    points.push_back(n);
  // The step can jump past the last call, so it is added: 130 in the example above. calls is above
  // 0 here, so points already holds 1 and back() is valid.
  if (points.back() != calls)
    points.push_back(calls);

  // Each point adds to exactly one of these four tallies, which are printed at the end.
  int inRoot = 0;
  int inScratch = 0;
  int elsewhere = 0;
  int notReached = 0;
  for (int n : points) {
    SCOPED_TRACE(std::string(kind.name) + " at call " + std::to_string(n) + " of " +
                 std::to_string(calls));
    const std::string root = tmp / ("root" + std::to_string(n));
    const std::string trace = tmp / ("fault" + std::to_string(n) + ".trace");
    test::makeTree(root);
    ASSERT_EQ(install(root, v1).status, 0);
    const Snapshot before = snapshotOf(root);
    // A root that did not start out like the reference could not be compared with newState later
    // on.
    ASSERT_EQ(differences(oldState, before), "");

    CliResult got = upgradeTraced(root, trace, n);

    // 124 is the status timeout gives when its time limit ended the run.
    ASSERT_NE(got.status, 124) << "the upgrade hung";
    // Where the fault went: a call on a path in the root; on a file in the
    // root that has no name (scratch, such as a spool of the archive, which
    // a run may do without); or elsewhere (standard output, say), which is
    // not this test's business.
    Names injected;
    std::istringstream lines(readFile(trace).value_or(""));
    for (std::string line; std::getline(lines, line);)
      if (line.find("(INJECTED)") != std::string::npos)
        injected.push_back(line);
    auto inThisRoot = [&](const std::string& l) {
      // strace shows the root in three ways: as the start of a longer path, as the path of an open
      // descriptor (-y prints it in angle brackets), or as a whole quoted argument. The character
      // after it matters, since a bare search for root1 would also match root10.
      return l.find(root + "/") != std::string::npos || l.find(root + ">") != std::string::npos ||
             l.find(root + "\"") != std::string::npos;
    };
    const bool named = std::any_of(injected.begin(), injected.end(), [&](const std::string& l) {
      return inThisRoot(l) && l.find("(deleted)") == std::string::npos;
    });
    // Also true whenever named is, so the branches below must test named first.
    const bool unnamed = std::any_of(injected.begin(), injected.end(), inThisRoot);
    const Snapshot after = snapshotOf(root);
    if (named) {
      ++inRoot;
      EXPECT_EQ(got.status, 1) << got.err << injected.front();
      EXPECT_NO_PROBLEMS(differences(before, after));
    } else if (unnamed) {
      ++inScratch;
      // Losing scratch space may be survivable. A run that reports success must then have finished
      // the whole upgrade, and one that reports failure must have changed nothing; a mix of the
      // two is wrong in either case.
      if (got.status == 0) {
        EXPECT_NO_PROBLEMS(differences(newState, after));
      } else {
        EXPECT_EQ(got.status, 1) << got.err << injected.front();
        EXPECT_NO_PROBLEMS(differences(before, after));
      }
    } else if (!injected.empty()) {
      // Only counted: neither the status nor the tree is checked for these points.
      ++elsewhere;
    } else {
      // This run made fewer such calls than the counting run, so no fault occurred and it must
      // count as a normal, complete upgrade.
      ++notReached;
      EXPECT_EQ(got.status, 0) << got.err;
      EXPECT_NO_PROBLEMS(differences(newState, after));
    }
    (void)removeAll(root);
  }
  std::cout << "[ points   ] " << kind.name << ": " << points.size() << " of " << calls
            << " calls, " << inRoot << " on paths in the root, " << inScratch
            << " on unnamed files in it, " << elsewhere << " elsewhere, " << notReached
            << " not reached\n";
  // Without this, a kind whose faults all landed elsewhere would pass having tested nothing about
  // the root.
  EXPECT_GT(inRoot, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultPointsTest,
    ::testing::Values(
        FaultKind{"DataWriteDiskFull",
                  "write,pwrite64,writev,pwritev,pwritev2,copy_file_range,sendfile,fallocate",
                  "ENOSPC"},
        FaultKind{"DataWriteIoError",
                  "write,pwrite64,writev,pwritev,pwritev2,copy_file_range,sendfile,fallocate",
                  "EIO"},
        FaultKind{"RenameIoError", "rename,renameat,renameat2", "EIO"},
        FaultKind{"RenameDiskFull", "rename,renameat,renameat2", "ENOSPC"},
        FaultKind{"HardLinkDiskFull", "link,linkat", "ENOSPC"},
        FaultKind{"DirectoryDiskFull", "mkdir,mkdirat", "ENOSPC"},
        FaultKind{"SymlinkIoError", "symlink,symlinkat", "EIO"}),
    [](const ::testing::TestParamInfo<FaultKind>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Real file systems that fill up, and refusals. Each root is a tmpfs mounted
// in a mount namespace of the test process's own, so the host never sees it.

bool enterPrivateMountNamespace() {
  // A static local, so the process leaves the host's namespace once and later calls return the
  // first result, even a failed one. The second step is needed because a new namespace may still
  // share mount events with the old one; marking the whole tree private stops that. Programs
  // started afterwards inherit the namespace and see the mounts.
  static const bool entered = ::unshare(CLONE_NEWNS) == 0 &&
                              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return entered;
}

// Keeps a tmpfs on path for as long as the object lives. Copying is disabled because two owners
// would unmount the same path twice.
class Tmpfs {
 public:
  Tmpfs(const std::string& path, const std::string& options) : path_(path) {
    // The && keeps the mount from being attempted unless the private namespace is in place.
    mounted_ = enterPrivateMountNamespace() &&
               ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
    // Fatal assertions cannot be used in a constructor, so this records a plain failure and the
    // caller has to check mounted() before using the path.
    if (!mounted_)
      ADD_FAILURE() << "mount tmpfs on " << path << ": " << std::strerror(errno);
  }
  ~Tmpfs() {
    // Detaching works even if something still has a file open there, and uncovers the directory
    // beneath for the next mount.
    if (mounted_)
      ::umount2(path_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return mounted_; }
  // Changes the limits of the live mount; the files in it stay.
  bool remount(const std::string& options) {
    return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

class FailedInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::isRoot())
      GTEST_SKIP() << "mounting and installing need root";
    test::makeTree(root);
  }

  // Writes pkg.info first, then whatever add puts in. The counter gives each call its own file
  // name, so packages of the same version do not overwrite each other.
  std::string package(const std::string& version, const std::function<void(PackageBuilder&)>& add) {
    PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText({.version = version}));
    add(b);
    const std::string path = packages / ("demo-" + std::to_string(++count_) + ".jux");
    b.write(path);
    return path;
  }

  test::TempDir tmp;
  // Kept apart from root, so packages take up none of the space of the small file systems mounted
  // there.
  test::TempDir packages;
  const std::string root = tmp / "root";
  int count_ = 0;
};

// A file system that runs out of blocks, or of inodes, while the new version
// is laid down: the install fails and every old file is there as it was.
TEST_F(FailedInstallTest, AFileSystemFillingUpDuringAnUpgradeLeavesTheRootAsItWas) {
  auto v1 = [](PackageBuilder& b) {
    b.dir("files/lib/");
    for (int i = 0; i < 30; ++i)
      b.file("files/lib/f" + std::to_string(i), std::string(2048, 'a' + i % 26));
    b.file("files/lib/big", std::string(256 << 10, 'o'));
    b.symlink("files/lib/link", "f0");
  };
  auto v2 = [](PackageBuilder& b) {
    b.dir("files/lib/");
    for (int i = 0; i < 30; ++i)
      b.file("files/lib/f" + std::to_string(i), std::string(4096, 'A' + i % 26));
    // At 3 MiB this file alone exceeds the 2 MiB file system of the first round, while v1, at
    // about 316 KiB of contents, fits. In the 64 MiB round it fits too, leaving inodes as the only
    // shortage.
    b.file("files/lib/big", std::string(3 << 20, 'n'));
    b.symlink("files/lib/link", "f1");
    b.dir("files/lib/more/");
    // These forty files and their directory need 41 new inodes, more than the ten left free in the
    // second round.
    for (int i = 0; i < 40; ++i)
      b.file("files/lib/more/m" + std::to_string(i), "new " + std::to_string(i));
  };
  const std::string oldPkg = package("1.0", v1);
  const std::string newPkg = package("2.0", v2);
  for (const bool inodes : {false, true}) {
    SCOPED_TRACE(inodes ? "out of inodes" : "out of blocks");
    Tmpfs fs(root, inodes ? "size=64m" : "size=2m");
    ASSERT_TRUE(fs.mounted());
    ASSERT_EQ(install(root, oldPkg).status, 0);
    if (inodes) {
      struct statvfs st {};
      ASSERT_EQ(::statvfs(root.c_str(), &st), 0);
      const auto used = st.f_files - st.f_ffree;
      // The limit is set only after v1 is installed, from the inodes then in use: 50 in use would
      // give a limit of 60.
      ASSERT_TRUE(fs.remount("nr_inodes=" + std::to_string(used + 10))) << std::strerror(errno);
    }
    const Snapshot before = snapshotOf(root);

    CliResult got = install(root, newPkg);

    EXPECT_EQ(got.status, 1) << got.out;
    // Linux reports running out of blocks and of inodes with the same error, so one check serves
    // both rounds.
    EXPECT_NE(got.err.find("No space left on device"), std::string::npos) << got.err;
    EXPECT_NO_PROBLEMS(differences(before, snapshotOf(root)));
  }
}

// Faults a check of the whole archive finds: refused before the pre hook
// runs, with the root (a file system of 16 MiB) untouched, down to inode
// numbers and change times.
TEST_F(FailedInstallTest, FaultsLateInTheArchiveAreRefusedBeforeAnythingChanges) {
  // Lies outside root, so a hook that runs is detected without the marker itself counting as a
  // change to the tree.
  const std::string marker = tmp / "hook-ran";
  const std::string hook = "touch '" + marker + "'\n";
  // Carries the hook under both names, so one package can be used for the first install and for
  // the upgrade.
  auto withHooks = [&](PackageBuilder& b, const std::string& version) {
    b.file("pkg.info", test::pkgInfoText({.version = version}));
    b.file("pre_install.sh", hook);
    b.file("pre_update.sh", hook);
  };
  auto manyFiles = [](PackageBuilder& b) {
    b.dir("files/usr/");
    b.dir("files/usr/share/");
    // Puts 1500 sound files ahead of the fault, so a run that unpacked as it read would have
    // changed the root long before meeting it.
    for (int i = 0; i < 1500; ++i)
      b.file("files/usr/share/f" + std::to_string(i), "2.0 " + std::to_string(i));
  };
  struct Case {
    std::string fault;
    // A function, so each archive is built when its case runs and not while the table is filled.
    std::function<std::string()> archive;  // the gzip-compressed package
  };
  const std::vector<Case> cases = {
      {"an old GNU sparse member of 1 TiB with its data at the end",
       [&] {
         PackageBuilder b;
         withHooks(b, "2.0");
         manyFiles(b);
         // The cast matters: shifting a plain int by 40 is undefined.
         return withRawMembers(b, gnuSparseMember("files/usr/share/bomb", uint64_t{1} << 40));
       }},
      {"a PAX sparse member of 2^62 bytes with its data at the end",
       [&] {
         PackageBuilder b;
         withHooks(b, "2.0");
         manyFiles(b);
         // 2^62 still fits a signed 64-bit size, so the number itself does not overflow.
         return withRawMembers(b, paxSparseMember("files/usr/share/bomb", uint64_t{1} << 62));
       }},
      {"a PAX sparse member of 1000 bytes with a part at 10^12",
       [&] {
         PackageBuilder b;
         withHooks(b, "2.0");
         manyFiles(b);
         return withRawMembers(
             b, paxSparseMember("files/usr/share/bomb", 1000, {{1'000'000'000'000, 512}}));
       }},
      {"a GNU sparse member of 4 KiB with a part at 1 GiB",
       [&] {
         PackageBuilder b;
         withHooks(b, "2.0");
         manyFiles(b);
         return withRawMembers(b, gnuSparseMember("files/usr/share/bomb", 4096, {{1u << 30, 512}}));
       }},
      {"an archive cut at a member boundary inside an intact gzip stream",
       [&] {
         PackageBuilder b;
         withHooks(b, "2.0");
         manyFiles(b);
         // A tar archive ends with two zero blocks of 512 bytes, 1024 in all. Cutting before
         // compressing leaves the gzip checksum valid, so only the missing end shows the damage.
         const std::string tar = b.tarBytes();
         return test::gzipCompress(tar.substr(0, tar.size() - 1024));
       }},
      {"a file whose directory is neither in the archive nor in the root",
       [&] {
         PackageBuilder b;
         withHooks(b, "2.0");
         manyFiles(b);
         // Only usr and usr/share are packed, so usr/lib and usr/lib/nowhere have no entry.
         b.file("files/usr/lib/nowhere/x", "x");
         return b.gzipBytes();
       }},
      {"a FIFO after many files",
       [&] {
         PackageBuilder b;
         withHooks(b, "2.0");
         manyFiles(b);
         b.fifo("files/usr/share/pipe");
         return b.gzipBytes();
       }},
      {"a character device after many files",
       [&] {
         PackageBuilder b;
         withHooks(b, "2.0");
         manyFiles(b);
         b.charDevice("files/usr/share/mem", 1, 1);
         return b.gzipBytes();
       }},
  };
  // Has no hooks, so installing it cannot create the marker.
  const std::string oldPkg = package("1.0", [](PackageBuilder& b) {
    b.dir("files/usr/");
    b.dir("files/usr/share/");
    b.file("files/usr/share/f0", "1.0 0");
    b.symlink("files/usr/share/link", "f0");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string pkg = packages / "hostile.jux";
    ASSERT_TRUE(writeFile(pkg, c.archive(), 0644));
    for (const bool upgrade : {false, true}) {
      SCOPED_TRACE(upgrade ? "upgrade" : "install");
      // A new mount for each round, so nothing carries over from the previous case.
      Tmpfs fs(root, "size=16m");
      ASSERT_TRUE(fs.mounted());
      if (upgrade) {
        ASSERT_EQ(install(root, oldPkg).status, 0);
      }
      (void)removeIfExists(marker);
      const std::string before = test::describeTree(root);

      CliResult got = install(root, pkg);

      EXPECT_EQ(got.status, 1) << got.err;
      EXPECT_FALSE(pathExists(marker)) << "the pre hook ran";
      // The listing is cut to 2000 characters to keep a failure message readable with so many
      // files.
      EXPECT_NO_PROBLEMS(before == test::describeTree(root)
                             ? std::string()
                             : "the root changed:\n" + test::describeTree(root).substr(0, 2000));
    }
  }
}

}  // namespace
}  // namespace jux
