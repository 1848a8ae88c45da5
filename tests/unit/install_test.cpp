/*
 * Tests writePackageRecord by writing records for a package into a temporary root and reading the
 * files back. Each test also lists the database directory or checks that it is absent, so
 * leftovers of a write are noticed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jux_utils/package_utils/record_writer.h"
#include "jux_utils/sys/fs.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using test::readText;
using test::writeText;
using Names = std::vector<std::string>;

// The tests write under the name "demo", which record() has built into its path.
class RecordWriterTest : public ::testing::Test {
 protected:
  std::string record(const std::string& entry) const {
    return tmp.path() + "/var/lib/jux/installed/demo/" + entry;
  }
  Names databaseEntries() const { return listDir(tmp.path() + "/var/lib/jux").value_or(Names{}); }

  test::TempDir tmp;
};

// List entries each end in a newline, while the info and script texts are stored unchanged.
TEST_F(RecordWriterTest, WritesTheRecordExactly) {
  ASSERT_TRUE(writePackageRecord(tmp.path(), "demo",
                                 {{"usr/bin/tool", "usr/bin/", "usr/"}, "name: demo\r\n", "rm x"}));
  EXPECT_EQ(readText(record("files")), "usr/bin/tool\nusr/bin/\nusr/\n");
  EXPECT_EQ(readText(record("info")), "name: demo\r\n");
  EXPECT_EQ(readText(record("post_remove.sh")), "rm x");
  EXPECT_EQ(listDir(record("")).value_or(Names{}), (Names{"files", "info", "post_remove.sh"}));
  EXPECT_EQ(statPath(record(""))->st_mode & 0777, 0755u);
  EXPECT_EQ(databaseEntries(), Names{"installed"});
}

// The second write has no script and no paths: post_remove.sh must disappear, but "files" must
// remain as an empty file.
TEST_F(RecordWriterTest, ReplacesTheWholeOldRecordAndLeavesNoTemporaryDirectory) {
  ASSERT_TRUE(writePackageRecord(tmp.path(), "demo", {{"old"}, "v1", "rm old"}));
  writeText(record("stray"), "left by hand");
  ASSERT_TRUE(writePackageRecord(tmp.path(), "demo", {{}, "v2", std::nullopt}));
  EXPECT_EQ(listDir(record("")).value_or(Names{}), (Names{"files", "info"}));
  EXPECT_EQ(readText(record("files")), "");
  EXPECT_EQ(readText(record("info")), "v2");
  EXPECT_EQ(databaseEntries(), Names{"installed"});
}

// Whatever stands at the record's path is replaced, even if it is not a directory.
TEST_F(RecordWriterTest, ReplacesAPlainFileStandingInForARecord) {
  test::makeTree(tmp.path() + "/var/lib/jux/installed");
  writeText(tmp.path() + "/var/lib/jux/installed/demo", "not a record");
  ASSERT_TRUE(writePackageRecord(tmp.path(), "demo", {{"a"}, "v1", std::nullopt}));
  EXPECT_EQ(readText(record("files")), "a\n");
  EXPECT_EQ(databaseEntries(), Names{"installed"});
}

// These names would lead to installed/ itself, above it or into a nested path, so they are refused
// before any directory is made.
TEST_F(RecordWriterTest, RefusesNamesThatNameNoRecord) {
  for (const std::string name : {"", ".", "..", "a/b"}) {
    auto written = writePackageRecord(tmp.path(), name, {{}, "", std::nullopt});
    ASSERT_FALSE(written) << name;
    EXPECT_EQ(written.error().message(), "invalid package name: " + name);
  }
  EXPECT_FALSE(pathExists(tmp.path() + "/var"));
}

}  // namespace
}  // namespace jux
