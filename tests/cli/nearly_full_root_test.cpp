// A package that fits in the room left in the root installs, however little
// room is left beside it: what jux keeps for itself during the run gives
// way to the package's files. The root is a small tmpfs mounted in a mount
// namespace of the test process's own, so the host never sees it.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/cli_runner.h"
#include "support/package_builder.h"
#include "support/root_invariants.h"
#include "support/superuser.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using test::CliResult;

class NearlyFullRoot : public test::SuperuserTest {
 protected:
  void SetUp() override {
    test::SuperuserTest::SetUp();
    if (IsSkipped())
      return;
    static const bool entered = ::unshare(CLONE_NEWNS) == 0 &&
                                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    ASSERT_TRUE(entered) << "private mount namespace: " << std::strerror(errno);
    test::makeTree(root);
    ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    mounted = true;
  }
  void TearDown() override {
    if (mounted)
      ::umount2(root.c_str(), MNT_DETACH);
  }

  test::TempDir tmp;
  const std::string root = tmp / "root";
  bool mounted = false;
};

// 200 files of 600 bytes: 300 KiB of tar stream, 800 KiB laid down in
// whole pages, in a root of 1 MiB. The inflated stream the run keeps
// between its two passes would leave too little room for the files.
TEST_F(NearlyFullRoot, ManySmallFilesThatFitAreInstalled) {
  test::PackageBuilder b;
  b.file("pkg.info", test::pkgInfoText({.name = "small"}));
  b.dir("files/d/");
  for (int i = 0; i < 200; ++i)
    b.file("files/d/f" + std::to_string(i), std::string(600, static_cast<char>('a' + i % 26)));
  const std::string pkg = tmp / "small.jux";
  b.write(pkg);

  CliResult got = test::runJux({"install", "-y", "-R", root, pkg});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(test::recordNames(root), std::vector<std::string>{"small"});
  EXPECT_EQ(test::listedButMissing(root), std::vector<std::string>{});
  EXPECT_EQ(test::describeInRoot(root, "d/f199"), "file " + std::string(600, 'r'));
}

}  // namespace
}  // namespace jux
