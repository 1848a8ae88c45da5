#include "jux_utils/sys/staged_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "jux_utils/sys/fs.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using test::readText;
using test::TempDir;
using test::writeText;

std::vector<std::string> entriesOf(const std::string& dir) {
  return listDir(dir).value_or(std::vector<std::string>{"?"});
}

mode_t modeOf(const std::string& path) {
  auto st = lstatPath(path);
  return st ? st->st_mode & 07777 : 0;
}

TempNames::Name nameOf(std::string_view text) {
  TempNames::Name name{};
  text.copy(name.data(), TempNames::kLength);
  return name;
}

class StagedFileTest : public ::testing::Test {
 protected:
  StagedFileTest() : dirFd(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

  TempDir dir;
  Fd dirFd;
  // The message path; its last component is the name in the directory.
  const std::string path = dir / "tool";
  const size_t nameAt = path.size() - 4;
};

TEST(TempNamesTest, NamesAreHiddenOfOneShapeAndDoNotRepeat) {
  TempNames names;
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    TempNames::Name name;
    name.fill('#');
    names.next(name);
    ASSERT_EQ(name[TempNames::kLength], '\0');
    const std::string text(name.data());
    ASSERT_EQ(text.size(), TempNames::kLength) << text;
    ASSERT_EQ(text.substr(0, 5), ".jux-");
    ASSERT_EQ(text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789", 5), std::string::npos)
        << text;
    ASSERT_TRUE(seen.insert(text).second) << "repeated: " << text;
  }
}

// Made in place, the file is the destination itself: kept once closed,
// gone when dropped, so a failed write leaves no name behind.
TEST_F(StagedFileTest, AFileMadeInPlaceIsKeptOnlyWhenClosed) {
  {
    auto file = StagedFile::createInPlace(dirFd.get(), path, nameAt);
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->tempName(), nullptr);
    EXPECT_EQ(modeOf(path), 0600u) << "owner only until its writer sets the mode";
    ASSERT_TRUE(writeAll(file->fd(), "half", path));
  }
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{}) << "dropped: no name left";

  {
    auto file = StagedFile::createInPlace(dirFd.get(), path, nameAt);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(writeAll(file->fd(), "whole", path));
    ASSERT_TRUE(file->close());
  }
  EXPECT_EQ(readText(path), "whole");
}

// The exclusive create never takes over what stands there, a link least of
// all: writing through it would change the file it points to.
TEST_F(StagedFileTest, InPlaceRefusesAnythingStandingThere) {
  writeText(dir / "elsewhere", "other");
  for (const char* kind : {"file", "link"}) {
    SCOPED_TRACE(kind);
    (void)removeIfExists(path);
    if (kind == std::string("file"))
      writeText(path, "old");
    else
      ASSERT_TRUE(makeSymlink("elsewhere", path));
    auto file = StagedFile::createInPlace(dirFd.get(), path, nameAt);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "open " + path + ": File exists");
    EXPECT_EQ(file.error().code(), EEXIST);
  }
  EXPECT_EQ(readText(dir / "elsewhere"), "other");
  EXPECT_EQ(readLink(path).value_or("?"), "elsewhere");
}

// Made beside, the destination shows its old contents while the new file is
// written and after it is closed: only the owner's rename puts it in place.
// Dropped, the temporary name goes and the destination stays.
TEST_F(StagedFileTest, AFileMadeBesideLeavesTheDestinationAlone) {
  writeText(path, "old");
  const TempNames::Name temp = nameOf(".jux-aaaaaaaaaaaa");
  {
    auto file = StagedFile::createBeside(dirFd.get(), temp, path, nameAt);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_NE(file->tempName(), nullptr);
    EXPECT_STREQ(file->tempName(), temp.data());
    ASSERT_TRUE(writeAll(file->fd(), "half", path));
    EXPECT_EQ(readText(path), "old");
  }
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"tool"});
  EXPECT_EQ(readText(path), "old");

  {
    auto file = StagedFile::createBeside(dirFd.get(), temp, path, nameAt);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(writeAll(file->fd(), "new", path));
    ASSERT_TRUE(file->close());
  }
  EXPECT_EQ(readText(path), "old");
  EXPECT_EQ(readText(dir / temp.data()), "new");
  EXPECT_EQ(modeOf(dir / temp.data()), 0600u);

  // The name is taken now: the error names the destination, and the file
  // under the name is not touched.
  auto taken = StagedFile::createBeside(dirFd.get(), temp, path, nameAt);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "open " + path + ": File exists");
  EXPECT_EQ(taken.error().code(), EEXIST);
  EXPECT_EQ(readText(dir / temp.data()), "new");
}

// Only the last owner of a moved file decides whether it stays: a moved-from
// object must not remove what it handed on.
TEST_F(StagedFileTest, AMovedFileIsRemovedOnlyByItsLastOwner) {
  std::optional<StagedFile> holder;
  {
    auto file = StagedFile::createInPlace(dirFd.get(), path, nameAt);
    ASSERT_TRUE(file) << file.error().message();
    holder.emplace(std::move(*file));
  }
  EXPECT_TRUE(pathExists(path)) << "the moved-from object removed the file";
  ASSERT_TRUE(writeAll(holder->fd(), "data", path));
  holder.reset();
  EXPECT_FALSE(pathExists(path)) << "never closed, so removed";
}

}  // namespace
}  // namespace jux
