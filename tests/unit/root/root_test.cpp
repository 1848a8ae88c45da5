#include "jux_utils/package_utils/root/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "jux_utils/sys/fs.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using test::TempDir;
using test::writeText;

// Links of every kind in the root lead to places inside it, as in a chroot.
TEST(RootTest, LinksResolveInsideTheRoot) {
  TempDir dir;
  const std::string root = dir / "root";
  test::makeTree(root + "/run");
  test::makeTree(root + "/var");
  test::makeTree(dir / "run");
  writeText(root + "/run/inside", "inside");
  writeText(dir / "run/inside", "outside");
  struct Case {
    const char* link;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"var/run", "/run"},                                   // absolute
      {"up", "../run"},                                      // relative, within the root
      {"climb", "../../../../../../../../../../../../run"},  // past the top
      {"outer", dir / "run"},  // the host's path of the outside directory
  };
  const Root handle = Root::open(root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    ASSERT_TRUE(makeSymlink(c.target, root + "/" + c.link));
    auto fd = handle.open(std::string(c.link) + "/inside", O_RDONLY);
    if (c.link == std::string("outer")) {
      ASSERT_FALSE(fd);  // names root/<dir>/run, which does not exist
      EXPECT_EQ(fd.error().message(), "open " + root + "/outer/inside: No such file or directory");
      continue;
    }
    ASSERT_TRUE(fd) << fd.error().message();
    EXPECT_EQ(readAll(fd->get(), c.link).value_or("?"), "inside");
  }
  // A link to a magic link of /proc names the root's own /proc, where there is none.
  ASSERT_TRUE(makeSymlink("/proc/self/root", root + "/magic"));
  test::makeTree(root + "/proc/self");
  EXPECT_FALSE(handle.exists("magic/etc/passwd"));
}

TEST(RootTest, MessagePathsAndRelativePaths) {
  const Root root = Root::open("/tmp//r/");
  EXPECT_EQ(root.pathOf("usr/bin/x"), "/tmp/r/usr/bin/x");
  EXPECT_EQ(root.relativeOf("/tmp/r/usr/bin/x"), "usr/bin/x");
  EXPECT_EQ(root.relativeOf("/tmp/r"), "");
  EXPECT_EQ(Root::open("/").relativeOf("/usr"), "usr");
  EXPECT_FALSE(root.exists()) << "a missing root still makes a handle";
  EXPECT_EQ(root.open("x", O_RDONLY).error().message(), "open /tmp/r/x: No such file or directory");
}

// Where openat2 is missing, lookups fail and say why; they never fall back to
// resolving outside the root.
TEST(RootTest, AKernelWithoutOpenat2GivesAClearError) {
  TempDir dir;
  writeText(dir / "x", "x");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(2);
    const Root root = Root::open(dir.path());
    auto fd = root.open("x", O_RDONLY);
    const std::string expected = "open " + dir / "x" +
                                 ": this kernel has no openat2 (Linux 5.6 or later is needed to "
                                 "resolve paths inside the root)";
    ::_exit(!fd && fd.error().message() == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace jux
