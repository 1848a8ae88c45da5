// A package whose installation fails halfway (a full disk, an I/O error, a
// kill) is taken back to what stood before it: what it made goes, and what
// other packages made and list stays, even where the failed package put its
// own files into it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
using test::Member;
using Names = std::vector<std::string>;

class TakenBackInstall : public test::SuperuserTest {
 protected:
  void SetUp() override {
    test::SuperuserTest::SetUp();
    if (!IsSkipped() && !test::haveStrace())
      GTEST_SKIP() << "strace is needed to make the install fail";
  }

  std::string package(const std::string& name, const std::vector<Member>& members) {
    test::PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText({.name = name}));
    test::addMembers(b, members);
    const std::string path = tmp / (name + ".jux");
    b.write(path);
    return path;
  }

  test::TempDir tmp;
};

// The shell's packages: base makes the empty directories etc/skel and
// usr/share/shells.d; bash then fills them, and its first file's chmod
// fails (or the run is killed there). Both directories are base's and stay.
TEST_F(TakenBackInstall, LeavesTheDirectoriesOtherPackagesListThatItFilled) {
  const std::string base = package(
      "base", {D("etc/"), D("etc/skel/"), D("usr/"), D("usr/share/"), D("usr/share/shells.d/")});
  const std::string bash =
      package("bash", {D("etc/"), D("etc/skel/"), F("etc/skel/.bashrc"), D("usr/"), D("usr/share/"),
                       D("usr/share/shells.d/"), F("usr/share/shells.d/bash")});
  for (const std::string fault :
       {"inject=fchmod:error=EIO:when=1", "inject=fchmod:signal=KILL:when=1"}) {
    SCOPED_TRACE(fault);
    const std::string root = tmp / "root";
    test::makeTree(root);
    ASSERT_EQ(test::runJux({"install", "-y", "-R", root, base}).status, 0);

    CliResult failed = test::runJuxTraced({"install", "-y", "-R", root, bash},
                                          {"trace=fchmod", fault}, tmp / "trace");
    ASSERT_NE(failed.status, 0) << failed.out;
    // A killed run is taken back by the next one.
    CliResult next = test::runJux({"install", "-R", root});
    EXPECT_EQ(next.status, 0) << next.err;

    EXPECT_EQ(test::recordNames(root), Names{"base"});
    EXPECT_EQ(test::listedButMissing(root), Names{}) << "the database matches the tree";
    EXPECT_EQ(describeInRoot(root, "etc/skel/.bashrc"), "absent");
    EXPECT_EQ(describeInRoot(root, "usr/share/shells.d/bash"), "absent");
    (void)removeAll(root);
  }
}

}  // namespace
}  // namespace jux
