#include "jux_utils/package_utils/format/tar_spool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "jux_utils/sys/fs.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using test::TempDir;

Fd openDirectory(const std::string& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The spool's contents, read from its start.
std::string contentsOf(const TarSpool& spool) {
  std::string data;
  char chunk[65536];
  for (;;) {
    // Reading at an explicit offset leaves the descriptor's own position alone, so looking at the
    // contents does not disturb a later append.
    const ssize_t n = ::pread(spool.fd(), chunk, sizeof chunk, static_cast<off_t>(data.size()));
    if (n <= 0)
      return n == 0 ? data : "read error";
    data.append(chunk, static_cast<size_t>(n));
  }
}

std::string pattern(size_t size, char seed) {
  std::string text(size, '\0');
  // The pattern repeats every 251 bytes, which does not divide a block size such as 4096, so lost
  // or swapped blocks change the text.
  for (size_t i = 0; i < size; ++i)
    text[i] = static_cast<char>(seed + i % 251);
  return text;
}

uint64_t bytesFree(const std::string& path) {
  struct statvfs space {};
  if (::statvfs(path.c_str(), &space) != 0)
    return 0;
  return static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
}

TEST(TarSpoolTest, HoldsEverythingAppendedWithoutAName) {
  TempDir dir;
  const Fd dirFd = openDirectory(dir.path());
  auto spool = TarSpool::create(dirFd.get());
  ASSERT_TRUE(spool);
  std::string want;
  for (const std::string& piece :
       {pattern(10, 'a'), std::string(), pattern(1 << 20, 'b'), pattern(3, 'c')}) {
    spool->append(piece);
    want += piece;
  }
  EXPECT_TRUE(spool->complete());
  EXPECT_TRUE(contentsOf(*spool) == want) << "the stream differs";
  // The fallback "?" keeps a failed listing from passing as an empty directory.
  EXPECT_EQ(listDir(dir.path()).value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{});

  // Moved, the stream goes with it.
  TarSpool moved = std::move(*spool);
  EXPECT_TRUE(contentsOf(moved) == want) << "the moved stream differs";
}

TEST(TarSpoolTest, NoSpoolWhereNoUnnamedFileCanBe) {
  const Fd proc = openDirectory("/proc");
  ASSERT_TRUE(proc);
  EXPECT_FALSE(TarSpool::create(proc.get()));
  EXPECT_FALSE(TarSpool::create(-1));
}

// A small tmpfs in a mount namespace of the test process's own, so the host
// never sees it: the spool's limit and what it frees can be measured there.
class TarSpoolOnTmpfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "mounting a tmpfs needs the superuser";
    // Static, so the process leaves the shared mount namespace once and later tests reuse the
    // private one. Making the tree private stops the mount below from spreading back to the host.
    static const bool entered = ::unshare(CLONE_NEWNS) == 0 &&
                                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    ASSERT_TRUE(entered) << "private mount namespace: " << std::strerror(errno);
    ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m"), 0)
        << std::strerror(errno);
    mounted = true;
    dirFd = openDirectory(dir.path());
    ASSERT_TRUE(dirFd);
  }
  void TearDown() override {
    // Runs even when SetUp skipped or failed, hence the mounted flag. The directory is closed
    // first so that it does not keep the detached file system alive, and the unmount comes before
    // TempDir removes the mount point.
    dirFd.reset();
    if (mounted)
      ::umount2(dir.path().c_str(), MNT_DETACH);
  }

  TempDir dir;
  bool mounted = false;
  Fd dirFd;
};

// Half the free space is held, to the byte; past it the spool gives up and
// hands back all it took at once, and stays given up.
TEST_F(TarSpoolOnTmpfsTest, PastHalfTheFreeSpaceItGivesUpAndFreesIt) {
  const uint64_t before = bytesFree(dir.path());
  ASSERT_GT(before, 0u);
  auto spool = TarSpool::create(dirFd.get());
  ASSERT_TRUE(spool);
  // With 1048576 bytes free, half is 524288: the appends bring 520192 and then 4096 bytes, landing
  // exactly on the limit, and the single byte after that crosses it.
  const std::string half = pattern(static_cast<size_t>(before / 2), 'a');
  spool->append(std::string_view(half).substr(0, half.size() - 4096));
  spool->append(std::string_view(half).substr(half.size() - 4096));
  ASSERT_TRUE(spool->complete()) << "exactly half the free space is within the limit";
  EXPECT_TRUE(contentsOf(*spool) == half);
  EXPECT_LT(bytesFree(dir.path()), before);

  spool->append(std::string_view("!"));
  EXPECT_FALSE(spool->complete());
  EXPECT_EQ(spool->fd(), -1);
  EXPECT_EQ(bytesFree(dir.path()), before) << "the space is handed back at once";
  spool->append(std::string_view("more"));
  EXPECT_FALSE(spool->complete());
}

// A payload of many small files takes far more room laid down than in the
// stream: the spool is fit for the second pass only while the room beside
// it holds its bytes again and a block for each member.
TEST_F(TarSpoolOnTmpfsTest, LeavesRoomForThePayloadOnlyWhileItsFilesFitBesideIt) {
  const uint64_t before = bytesFree(dir.path());
  auto spool = TarSpool::create(dirFd.get());
  ASSERT_TRUE(spool);
  const size_t held = static_cast<size_t>(before / 4);
  spool->append(pattern(held, 'a'));
  ASSERT_TRUE(spool->complete());
  const uint64_t room = bytesFree(dir.path());
  const size_t block = static_cast<size_t>(::sysconf(_SC_PAGESIZE));  // a tmpfs block
  const size_t fits = static_cast<size_t>((room - held) / block);
  EXPECT_TRUE(spool->leavesRoomForPayload(1));
  EXPECT_TRUE(spool->leavesRoomForPayload(fits));
  EXPECT_FALSE(spool->leavesRoomForPayload(fits + 1));
}

TEST_F(TarSpoolOnTmpfsTest, ASpoolThatGoesLeavesNothing) {
  const uint64_t before = bytesFree(dir.path());
  {
    // Lives in this inner block so that its destructor has run before the space is measured again.
    auto spool = TarSpool::create(dirFd.get());
    ASSERT_TRUE(spool);
    spool->append(pattern(256 * 1024, 'a'));
    ASSERT_TRUE(spool->complete());
    EXPECT_LT(bytesFree(dir.path()), before);
  }
  EXPECT_EQ(bytesFree(dir.path()), before);
  EXPECT_EQ(listDir(dir.path()).value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace jux
