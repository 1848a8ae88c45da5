// Removals that must always finish: killed at any call, on a full file
// system, with listed paths that name nothing any more, with records an
// older jux wrote with unclean names, and with directories other records
// reach through links of other names. After each, the database matches the
// tree and nothing of the package is left that no record keeps.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/fs.h"
#include "support/cli_runner.h"
#include "support/package_builder.h"
#include "support/root_invariants.h"
#include "support/strace_shim.h"
#include "support/superuser.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using test::CliResult;
using test::D;
using test::describeInRoot;
using test::F;
using test::L;
using test::Member;
using test::PackageBuilder;
using Names = std::vector<std::string>;

using test::kStrace;
using test::tracedOptions;

class RemovalTest : public test::SuperuserTest {
 protected:
  std::string package(const std::string& name, const std::vector<Member>& members,
                      const std::string& postRemove = "") {
    PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText({.name = name}));
    if (!postRemove.empty())
      b.file("post_remove.sh", postRemove);
    test::addMembers(b, members);
    const std::string path = packages / (name + "-" + std::to_string(++count_) + ".jux");
    b.write(path);
    return path;
  }

  std::string newRoot() {
    const std::string root = tmp / ("root" + std::to_string(++roots_));
    test::makeTree(root);
    return root;
  }

  static CliResult install(const std::string& root, const std::string& pkg) {
    return test::runJux({"install", "-y", "-R", root, pkg});
  }
  static CliResult remove(const std::string& root, const std::string& name) {
    return test::runJux({"remove", "-y", "-R", root, name});
  }

  // The database matches the tree, and the removed package left nothing
  // that no record keeps.
  static void expectRemovedCleanly(const std::string& root, const Names& recorded,
                                   const std::vector<std::string>& removedFiles) {
    EXPECT_EQ(test::recordNames(root), recorded);
    EXPECT_EQ(test::listedButMissing(root), Names{});
    EXPECT_EQ(test::leftoversOf(root, removedFiles), Names{});
    EXPECT_EQ(describeInRoot(root, "var/lib/jux/journal"), "absent");
  }

  test::TempDir tmp;
  test::TempDir packages;
  int count_ = 0;
  int roots_ = 0;
};

const std::vector<Member> kDemo = {
    D("usr/"),
    D("usr/share/"),
    D("usr/share/demo/"),
    F("usr/share/demo/a"),
    F("usr/share/demo/b"),
    D("usr/share/demo/sub/"),
    F("usr/share/demo/sub/c"),
    L("usr/share/demo/link", "a"),
    D("opt/"),
    D("opt/demo/"),
    F("opt/demo/d"),
};

// The hook counts its runs in a file of the root (its working directory).
constexpr const char* kCountingHook = "echo ran >> hook-runs\n";

int hookRuns(const std::string& root) {
  const auto text = readFile(root + "/hook-runs");
  return text ? static_cast<int>(std::count(text->begin(), text->end(), '\n')) : 0;
}

// A listed directory that became a file, a link to nowhere or a loop of
// links holds nothing of the package: the removal passes over the paths
// below it, removes the rest and drops the record, and what stands there
// now stays.
TEST_F(RemovalTest, PathsBelowADirectoryThatIsGoneNameNothing) {
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> change;
    const char* left;  // what stands at opt/demo afterwards
  };
  const std::vector<Case> cases = {
      {"a file",
       [](auto& root) {
         ASSERT_TRUE(removeAll(root + "/opt/demo"));
         test::writeText(root + "/opt/demo", "mine");
       },
       "file mine"},
      {"a link to nowhere",
       [](auto& root) {
         ASSERT_TRUE(removeAll(root + "/opt/demo"));
         ASSERT_TRUE(makeSymlink("missing", root + "/opt/demo"));
       },
       "link missing"},
      {"a loop of links",
       [](auto& root) {
         ASSERT_TRUE(removeAll(root + "/opt/demo"));
         ASSERT_TRUE(makeSymlink("loop", root + "/opt/demo"));
         ASSERT_TRUE(makeSymlink("demo", root + "/opt/loop"));
       },
       "link loop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = newRoot();
    ASSERT_EQ(install(root, package("demo", kDemo)).status, 0);
    const auto files = test::recordedFiles(root, "demo");
    ASSERT_TRUE(files);
    c.change(root);

    const CliResult got = remove(root, "demo");

    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(test::recordNames(root), Names{});
    EXPECT_EQ(describeInRoot(root, "usr"), "absent");
    EXPECT_EQ(describeInRoot(root, "opt/demo"), c.left);
  }
}

// A files list that cannot be read to its end is refused before anything
// changes: a shorter list would leave the rest of the package behind,
// owned by nobody.
TEST_F(RemovalTest, AFilesListWithALineOverTheLimitIsRefusedBeforeAnythingChanges) {
  const std::string root = newRoot();
  ASSERT_EQ(install(root, package("demo", kDemo, kCountingHook)).status, 0);
  const std::string list = root + "/var/lib/jux/installed/demo/files";
  auto text = readFile(list);
  ASSERT_TRUE(text);
  test::writeText(list, *text + std::string(70000, 'x') + "\n");
  const std::string before = test::describeTree(root);

  const CliResult got = remove(root, "demo");

  EXPECT_EQ(got.status, 1);
  EXPECT_NE(
      got.err.find("Error: damaged record: " + list + " holds a line longer than 65535 bytes\n"),
      std::string::npos)
      << got.err;
  EXPECT_EQ(test::describeTree(root), before);
}

// The same for a read of the list that fails (EIO, injected into the first
// read of it).
TEST_F(RemovalTest, AReadErrorInTheFilesListIsRefusedBeforeAnythingChanges) {
  if (::access(kStrace, X_OK) != 0)
    GTEST_SKIP() << "strace is needed: apt-get install strace";
  const std::string root = newRoot();
  ASSERT_EQ(install(root, package("demo", kDemo, kCountingHook)).status, 0);
  const std::string list = root + "/var/lib/jux/installed/demo/files";
  const std::string trace = tmp / "reads.trace";
  const std::string before = test::describeTree(root);
  // Which read of the removal's main thread is the list's first, found by
  // a removal from a copy of the root.
  int nth = 0;
  {
    const std::string copy = tmp / "copy";
    ASSERT_EQ(test::runProgram("/bin/cp", {"-a", root, copy}).status, 0);
    const CliResult dry =
        test::runProgram(kStrace,
                         {"-qq", "-y", "-o", trace, "-e", "signal=none", "-e", "trace=read",
                          test::juxBinary(), "remove", "-y", "-R", copy, "demo"},
                         tracedOptions());
    ASSERT_EQ(dry.status, 0) << dry.err;
    std::istringstream lines(readFile(trace).value_or(""));
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      ++n;
      if (line.find("/var/lib/jux/installed/demo/files>") != std::string::npos) {
        nth = n;
        break;
      }
    }
  }
  ASSERT_GT(nth, 0) << "the removal never read the list";
  std::vector<std::string> failing = {
      "-qq",        "-o",          "/dev/null",
      "-e",         "signal=none", "-e",
      "trace=read", "-e",          "inject=read:error=EIO:when=" + std::to_string(nth)};
  failing.insert(failing.end(), {test::juxBinary(), "remove", "-y", "-R", root, "demo"});

  const CliResult got = test::runProgram(kStrace, failing, tracedOptions());

  EXPECT_EQ(got.status, 1) << got.out;
  EXPECT_NE(got.err.find("Error: read " + list + ": Input/output error\n"), std::string::npos)
      << got.err;
  EXPECT_EQ(test::describeTree(root), before);
}

// A kill at any call of a removal: the next run, of any package, finishes
// it (or the removal never began and the record is whole, so a second
// removal does); the record never lingers empty or hidden, and the hook
// never starts twice.
TEST_F(RemovalTest, KilledAtAnyCallTheRemovalIsFinishedAndItsHookNeverRunsTwice) {
  if (::access(kStrace, X_OK) != 0)
    GTEST_SKIP() << "strace is needed: apt-get install strace";
  const std::string demo = package("demo", kDemo, kCountingHook);
  const std::string other = package("other", {D("usr/"), D("usr/share/"), F("usr/share/other")});
  const std::vector<std::string> kinds = {"unlinkat", "renameat", "renameat2", "pwrite64",
                                          "openat2",  "clone3",   "wait4",     "msync"};

  // How often the removal makes each call, on its main thread.
  std::map<std::string, int> calls;
  {
    const std::string root = newRoot();
    ASSERT_EQ(install(root, demo).status, 0);
    const std::string trace = tmp / "count.trace";
    std::string set;
    for (const std::string& kind : kinds)
      set += (set.empty() ? "" : ",") + kind;
    const CliResult got =
        test::runProgram(kStrace,
                         {"-qq", "-o", trace, "-e", "signal=none", "-e", "trace=" + set,
                          test::juxBinary(), "remove", "-y", "-R", root, "demo"},
                         tracedOptions());
    ASSERT_EQ(got.status, 0) << got.err;
    std::istringstream lines(readFile(trace).value_or(""));
    for (std::string line; std::getline(lines, line);)
      ++calls[line.substr(0, line.find('('))];
    ASSERT_GT(calls["unlinkat"], 10);
    ASSERT_EQ(calls["renameat"] + calls["renameat2"], 1) << "the record leaves in one rename";
  }

  int points = 0;
  for (const auto& [kind, count] : calls) {
    for (int n = 1; n <= count; ++n) {
      SCOPED_TRACE(kind + " " + std::to_string(n) + " of " + std::to_string(count));
      const std::string root = newRoot();
      ASSERT_EQ(install(root, demo).status, 0);
      const auto files = test::recordedFiles(root, "demo");
      ASSERT_TRUE(files);

      const CliResult killed =
          test::runProgram(kStrace,
                           {"-qq", "-o", "/dev/null", "-e", "signal=none", "-e", "trace=" + kind,
                            "-e", "inject=" + kind + ":signal=KILL:when=" + std::to_string(n),
                            test::juxBinary(), "remove", "-y", "-R", root, "demo"},
                           tracedOptions());
      ++points;
      const std::string journal = readFile(root + "/var/lib/jux/journal").value_or("");
      const bool hookNoted = journal.find("post_remove started\n") != std::string::npos;

      const CliResult next = install(root, other);
      EXPECT_EQ(next.status, 0) << killed.out << next.out << next.err;
      if (test::recordNames(root) != Names{"other"}) {
        // The removal had changed nothing yet: the record is whole.
        EXPECT_EQ(test::recordNames(root), (Names{"demo", "other"}));
        const CliResult again = remove(root, "demo");
        EXPECT_EQ(again.status, 0) << again.err;
      }
      expectRemovedCleanly(root, {"other"}, *files);
      EXPECT_EQ(describeInRoot(root, "usr/share/other"), "file data");
      if (hookNoted) {
        EXPECT_LE(hookRuns(root), 1);
      } else {
        EXPECT_EQ(hookRuns(root), 1) << killed.out << next.out;
      }
      (void)removeAll(root);
    }
  }
  EXPECT_GT(points, 20);
}

// The hook hangs and jux is killed: the next run completes the removal
// without starting the hook again, and says so, so no hook can hold the
// root.
TEST_F(RemovalTest, AHookThatHangsUntilJuxIsKilledIsNotRunAgainByTheNextRun) {
  const std::string root = newRoot();
  ASSERT_EQ(install(root, package("demo", kDemo,
                                  "echo ran >> hook-runs\necho $$ > hook-pid\nexec sleep 60\n"))
                .status,
            0);
  const auto files = test::recordedFiles(root, "demo");
  ASSERT_TRUE(files);

  auto run = test::startWatchedJux({"remove", "-y", "-R", root, "demo"});
  ASSERT_TRUE(run);
  const Fd output(run->out);  // its few lines fit in the pipe
  std::string hookPid;
  for (int i = 0; i < 1000 && !hookPid.ends_with('\n'); ++i) {
    ::usleep(10'000);
    hookPid = readFile(root + "/hook-pid").value_or("");
  }
  ASSERT_TRUE(hookPid.ends_with('\n')) << "the hook never started";
  ::kill(run->pid, SIGKILL);
  int status = 0;
  ::waitpid(run->pid, &status, 0);
  // The hook, were it still there, is the test's to end.
  if (const int pid = std::atoi(hookPid.c_str()); pid > 0)
    ::kill(pid, SIGKILL);
  const CliResult next = install(root, package("other", {F("other")}));

  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("The post_remove.sh of package (demo) had started before the "
                          "interruption: it is not run again\n"),
            std::string::npos)
      << next.out;
  EXPECT_NE(next.out.find("Completed the interrupted removal of package (demo)\n"),
            std::string::npos)
      << next.out;
  EXPECT_EQ(hookRuns(root), 1);
  expectRemovedCleanly(root, {"other"}, *files);
}

// A removal the next run cannot complete (here its hook fails) is reported
// and left as a failed removal leaves it: the run goes on, and the root is
// held by nothing.
TEST_F(RemovalTest, ARemovalTheNextRunCannotCompleteNeverHoldsTheRoot) {
  const std::string root = newRoot();
  ASSERT_EQ(install(root, package("demo", kDemo, "exit 3\n")).status, 0);
  // What a removal killed at its start leaves.
  test::writeText(root + "/var/lib/jux/journal",
                  "jux-journal 1\npid 999999\npackage demo\nstart 0 0\nremove\n");

  const CliResult next = install(root, package("other", {F("other")}));

  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("Could not complete the interrupted removal of package (demo): exit "
                          "status 3\n"),
            std::string::npos)
      << next.out;
  EXPECT_EQ(test::recordNames(root), (Names{"demo", "other"}));
  EXPECT_EQ(describeInRoot(root, "var/lib/jux/journal"), "absent");
  EXPECT_EQ(describeInRoot(root, "opt/demo/d"), "absent") << "its files went before the hook";
  const CliResult again = remove(root, "demo");
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("Error: exit status 3"), std::string::npos) << again.err;
}

// ---------------------------------------------------------------------------
// A full file system, in a mount namespace of the test process's own.

bool enterPrivateMountNamespace() {
  static const bool entered = ::unshare(CLONE_NEWNS) == 0 &&
                              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return entered;
}

// Fills the file system of dir: blocks, or inodes.
void fill(const std::string& dir, bool inodes) {
  if (inodes) {
    for (int i = 0;; ++i) {
      const std::string path = dir + "/inode" + std::to_string(i);
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0)
        break;
      ::close(fd);
    }
    return;
  }
  const int fd = ::open((dir + "/filler").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

TEST_F(RemovalTest, RemovesOnAFullFileSystem) {
  for (const bool inodes : {false, true}) {
    SCOPED_TRACE(inodes ? "out of inodes" : "out of blocks");
    const std::string root = newRoot();
    ASSERT_TRUE(enterPrivateMountNamespace()) << std::strerror(errno);
    ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=4m,nr_inodes=400"), 0)
        << std::strerror(errno);
    // Its files free more than the journal takes.
    std::vector<Member> members = kDemo;
    members.push_back(F("opt/demo/big", std::string(64 << 10, 'b')));
    ASSERT_EQ(install(root, package("demo", members, kCountingHook)).status, 0);
    const auto files = test::recordedFiles(root, "demo");
    ASSERT_TRUE(files);
    fill(root, inodes);
    ASSERT_FALSE(writeFile(root + "/probe", "x", 0644)) << "the file system is not full";

    const CliResult got = remove(root, "demo");

    EXPECT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_EQ(hookRuns(root), 1);
    expectRemovedCleanly(root, {}, *files);
    ::umount2(root.c_str(), MNT_DETACH);
  }
}

// ---------------------------------------------------------------------------
// Names and identity.

// A record an older jux wrote stores the names as the archive spelt them,
// sorted as spelt. Every reader takes them cleaned: file finds the clean
// path, and the removal sweeps in the clean order, leaving no directory.
TEST_F(RemovalTest, AnOlderRecordWithUncleanNamesIsReadAsItsCleanNames) {
  const std::string root = newRoot();
  ASSERT_EQ(
      install(root, package("demo", {D("usr/"), D("usr/lib/"), F("usr/lib/x"), F("usr/lib/y")}))
          .status,
      0);
  test::writeText(root + "/var/lib/jux/installed/demo/files",
                  "usr//lib/x\nusr//lib/\nusr/./lib/y\nusr/\n");

  EXPECT_EQ(test::runJux({"file", "-R", root, root + "/usr/lib/x"}).out,
            "usr/lib/x is managed by the following packages:\n- demo\n");
  EXPECT_EQ(test::runJux({"file", "-R", root, root + "/usr/lib/"}).out,
            "usr/lib/ is managed by the following packages:\n- demo\n");
  const CliResult got = remove(root, "demo");

  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(describeInRoot(root, "usr"), "absent") << got.out;
  EXPECT_EQ(test::recordNames(root), Names{});
}

// An install records the names cleaned, however the archive spells them.
TEST_F(RemovalTest, AnInstallRecordsItsNamesCleaned) {
  const std::string root = newRoot();
  const CliResult got = install(
      root, package("demo", {D("usr/"), D("usr//lib/"), F("usr/./lib/x"), F("usr//lib//y")}));
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(test::recordedFiles(root, "demo"),
            (std::vector<std::string>{"usr/lib/y", "usr/lib/x", "usr/lib/", "usr/"}));
}

// A directory another record reaches through a link of another name stays
// with the links on the way, so the other record's paths still exist.
TEST_F(RemovalTest, ADirectoryAnotherRecordReachesThroughALinkStays) {
  struct Case {
    const char* name;
    std::vector<Member> owner;  // the package removed
    std::vector<std::pair<std::string, std::string>> adminLinks;
    std::vector<Member> other;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"lib64 -> usr/lib/x86_64, the other listing lib64/",
       {D("usr/"), D("usr/lib/"), D("usr/lib/x86_64/"), F("usr/lib/x86_64/liba.so")},
       {{"lib64", "usr/lib/x86_64"}},
       {D("lib64/")},
       {"usr/lib/x86_64"}},
      {"an absolute link",
       {D("usr/"), D("usr/lib/"), D("usr/lib/x86_64/"), F("usr/lib/x86_64/liba.so")},
       {{"lib64", "/usr/lib/x86_64"}},
       {D("lib64/")},
       {"usr/lib/x86_64"}},
      {"a chain: lib64 -> lib, the package's own lib -> usr/lib",
       {D("usr/"), D("usr/lib/"), F("usr/lib/liba.so"), L("lib", "usr/lib")},
       {{"lib64", "lib"}},
       {D("lib64/"), F("lib64/libb.so")},
       {"lib", "usr/lib"}},
      {"the same chain, the other listing only a file through it",
       {D("usr/"), D("usr/lib/"), F("usr/lib/liba.so"), L("lib", "usr/lib")},
       {{"lib64", "lib"}},
       {F("lib64/libb.so")},
       {"lib", "usr/lib"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = newRoot();
    ASSERT_EQ(install(root, package("owner", c.owner)).status, 0);
    for (const auto& [link, target] : c.adminLinks)
      ASSERT_TRUE(makeSymlink(target, root + "/" + link));
    const CliResult other = install(root, package("other", c.other));
    ASSERT_EQ(other.status, 0) << other.err;
    const auto files = test::recordedFiles(root, "owner");
    ASSERT_TRUE(files);

    const CliResult got = remove(root, "owner");

    EXPECT_EQ(got.status, 0) << got.err;
    for (const std::string& kept : c.kept)
      EXPECT_NE(describeInRoot(root, kept), "absent") << kept << "\n" << got.out;
    expectRemovedCleanly(root, {"other"}, *files);
  }
}

}  // namespace
}  // namespace jux
