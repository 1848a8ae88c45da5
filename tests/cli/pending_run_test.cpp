// A run killed midway leaves its journal in the root. Every command that
// locks the root finishes it first, whatever its arguments; the queries,
// which never lock, say in one line on standard error that it is pending.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "jux_utils/sys/fd.h"
#include "support/cli_runner.h"
#include "support/package_builder.h"
#include "support/superuser.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using test::CliResult;
using test::runJux;

class PendingRunTest : public test::SuperuserTest {
 protected:
  // A root whose removal of demo was killed in its post-removal hook, once:
  // the files are gone, the record and the journal stay.
  std::string interruptedRoot(const std::string& name) {
    // The hook runs below jux's keeper, whose parent is jux.
    const std::string killJux =
        "p=$PPID\n"
        "[ \"$(cat /proc/$p/comm)\" = jux-keeper ] && read -r _ _ _ p _ < /proc/$p/stat\n"
        "kill -9 $p\n";
    const std::string root = tmp / name;
    test::makeTree(root);
    test::PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText({.name = "demo"}));
    b.file("post_remove.sh", "[ -e '" + (tmp / name) + ".killed' ] && exit 0\n" + "touch '" +
                                 (tmp / name) + ".killed'\n" + killJux);
    b.dir("files/opt/");
    b.file("files/opt/a", "a\n");
    const std::string pkg = tmp / (name + ".jux");
    b.write(pkg);
    const CliResult installed = runJux({"install", "-y", "-R", root, pkg});
    EXPECT_EQ(installed.status, 0) << installed.out << installed.err;
    EXPECT_EQ(runJux({"remove", "-y", "-R", root, "demo"}).status, 128 + 9);
    awaitUnlocked(root);
    return root;
  }

  // The killed jux's keeper holds the root's lock until the hook below it
  // has ended, and a locked root's journal belongs to a run still going:
  // wait for the lock to be released, as a run that locks the root would.
  static void awaitUnlocked(const std::string& root) {
    const Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd) << root;
    // Bounded, so that a keeper that never lets go fails the test instead
    // of hanging the suite.
    bool unlocked = false;
    for (int tries = 0; tries < 3000 && !unlocked; ++tries) {
      unlocked = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
      if (!unlocked)
        ::usleep(10'000);
    }
    ASSERT_TRUE(unlocked) << "the killed run's keeper never let " << root << " go";
  }

  test::TempDir tmp;
};

TEST_F(PendingRunTest, QueriesSayWhichCommandFinishesIt) {
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);  // for the ordinary user
  const std::string root = interruptedRoot("r");
  const std::string finish =
      " is pending; the superuser finishes it with: jux install -R " + root + "\n";
  // The journal is the superuser's to read: anyone else learns less.
  const std::string line = "Warning: the interrupted removal of package (demo) in " + root + finish;
  const std::string lineForOthers = "Warning: an interrupted run in " + root + finish;
  const std::vector<std::vector<std::string>> queries = {
      {"list", "-R", root, "-n"},
      {"info", "-R", root, "demo"},
      {"file", "-R", root, root + "/var/lib"},
      // Even when the answer is that nothing was given.
      {"info", "-R", root},
  };
  for (const auto& query : queries) {
    SCOPED_TRACE(query.front());
    const CliResult result = runJux(query);
    EXPECT_EQ(result.err, line);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(runJux(query, {.asNobody = true}).err, lineForOthers);
  }
  EXPECT_EQ(runJux({"list", "-R", root, "-n"}).out, "1\n");
}

TEST_F(PendingRunTest, EveryCommandThatLocksTheRootFinishesItFirst) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string answer;
    int status;
  };
  const std::vector<Case> cases = {
      {"install-nothing", {"install", "-y"}, "No files were given to install\n", 0},
      {"remove-nothing", {"remove", "-y"}, "No packages were given\n", 0},
      {"remove-unknown", {"remove", "-y"}, "Package (nosuch) could not be found\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = interruptedRoot(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-R", root});
    if (c.status != 0)
      args.push_back("nosuch");
    const CliResult run = runJux(args);
    EXPECT_TRUE(
        run.out.ends_with("Completed the interrupted removal of package (demo)\n" + c.answer))
        << run.out;
    EXPECT_EQ(run.status, c.status) << run.err;
    const CliResult list = runJux({"list", "-R", root});
    EXPECT_EQ(list.out, "No packages have been installed\n");
    EXPECT_EQ(list.err, "");
  }
}

TEST_F(PendingRunTest, ARunThatIsStillGoingIsNoInterruptedOne) {
  const std::string root = tmp / "live";
  test::makeTree(root);
  test::PackageBuilder b;
  b.file("pkg.info", test::pkgInfoText({.name = "slow"}));
  // While the hook runs the journal is there and the root is locked.
  b.file("post_remove.sh", "'" + std::string(test::juxBinary()) + "' list -R \"$JUX_ROOT\" -n\n");
  b.dir("files/opt/");
  const std::string pkg = tmp / "slow.jux";
  b.write(pkg);
  ASSERT_EQ(runJux({"install", "-y", "-R", root, pkg}).status, 0);
  const CliResult removed = runJux({"remove", "-y", "-R", root, "slow"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find("\n1\n"), std::string::npos) << removed.out;
  EXPECT_EQ(removed.err, "");
}

}  // namespace
}  // namespace jux
