#include "jux_utils/package_utils/database/listed_line_scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace jux {
namespace {

using test::makeTree;
using test::TempDir;
using test::writeText;

// A line handed on, with the record listing it.
using Seen = std::vector<std::pair<std::string, std::string>>;

constexpr size_t kRecords = 400;  // several stretches for each of several threads

bool isKept(std::string_view line) {
  return line.find("keep") != std::string_view::npos;
}

// Several hundred records of a few dozen lines, every third one kept; among
// them records without a list and with damaged ones, which give no lines or
// only those before the damage.
class ListedLineScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < kRecords; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "p-%04zu", i);
      makeTree(record(name));
      if (i % 50 == 7)
        continue;  // no list
      std::string files;
      for (size_t j = 0; j < 30; ++j)
        files += std::string(name) + (j % 3 == 0 ? "/keep-" : "/pass-") + std::to_string(j) + "\n";
      writeText(record(name) + "/files", files);
    }
    // A list cut short by a line over the limit: the lines before it stand.
    writeText(record("p-0100") + "/files",
              "p-0100/keep-a\n" + std::string(70000, 'x') + "keep\np-0100/keep-b\n");
    // Lists that are no regular file of the record's own.
    ASSERT_EQ(::unlink((record("p-0200") + "/files").c_str()), 0);
    ASSERT_EQ(::mkfifo((record("p-0200") + "/files").c_str(), 0644), 0);
    ASSERT_EQ(::unlink((record("p-0201") + "/files").c_str()), 0);
    ASSERT_EQ(::symlink("../p-0000/files", (record("p-0201") + "/files").c_str()), 0);
    writeText(installed() + "/stray", "p-stray/keep\n");
  }

  std::string installed() const { return root.path() + "/var/lib/jux/installed"; }
  std::string record(const std::string& name) const { return installed() + "/" + name; }

  // What one pass on one thread hands on: every record's list in turn.
  Seen onePass(const std::string& except) {
    Seen seen;
    const auto names = database.names();
    for (const std::string& name : *names) {
      if (name == except)
        continue;
      for (const std::string& line : database.files(name)) {
        if (isKept(line))
          seen.emplace_back(line, name);
      }
    }
    return seen;
  }

  TempDir root;
  const Root handle = Root::open(root.path());
  Database database{handle};
};

TEST_F(ListedLineScanTest, HandsOnPassingLinesInRecordAndListOrder) {
  std::atomic<size_t> tested = 0;
  Seen seen;
  auto scanned = scanListedLines(
      database, "p-0003",
      [&](std::string_view line) {
        ++tested;
        return isKept(line);
      },
      [&](std::string_view line, const std::string& pkg) {
        seen.emplace_back(line, pkg);
        return true;
      });
  ASSERT_TRUE(scanned) << scanned.error().message();
  const Seen expected = onePass("p-0003");
  ASSERT_EQ(expected.size(), (kRecords - 12) * 10 + 1);  // the oracle itself is sound
  EXPECT_EQ(seen, expected);
  // Every line of every readable list was tested once, none twice.
  EXPECT_EQ(tested.load(), (kRecords - 12) * 30 + 1);
}

// The visitor stops the scan at its first, a middle and its last line; the
// lines before stand and none comes after.
TEST_F(ListedLineScanTest, VisitorStopsTheScan) {
  const Seen expected = onePass("");
  for (size_t stopAt : {size_t{1}, expected.size() / 2, expected.size()}) {
    SCOPED_TRACE(stopAt);
    Seen seen;
    auto scanned =
        scanListedLines(database, "", isKept, [&](std::string_view line, const std::string& pkg) {
          seen.emplace_back(line, pkg);
          return seen.size() < stopAt;
        });
    ASSERT_TRUE(scanned) << scanned.error().message();
    EXPECT_EQ(seen, Seen(expected.begin(), expected.begin() + stopAt));
  }
}

// Named records are read in the order given; names of no record, or of none
// a name can reach, give nothing.
TEST_F(ListedLineScanTest, ReadsNamedRecordsInTheirOrder) {
  const std::vector<std::string> names = {"p-0002",    "missing", "..",   "",
                                          "p-0000/..", "p-0001",  "stray"};
  Seen seen;
  auto scanned =
      scanListedLines(database, names, isKept, [&](std::string_view line, const std::string& pkg) {
        seen.emplace_back(line, pkg);
        return true;
      });
  ASSERT_TRUE(scanned) << scanned.error().message();
  Seen expected;
  for (const char* name : {"p-0002", "p-0001"}) {
    for (const char* j : {"0", "3", "6", "9", "12", "15", "18", "21", "24", "27"})
      expected.emplace_back(std::string(name) + "/keep-" + j, name);
  }
  EXPECT_EQ(seen, expected);
}

// A visitor that throws ends the scan with an error; the threads are joined.
TEST_F(ListedLineScanTest, AThrowingVisitorIsAFailure) {
  size_t visits = 0;
  auto scanned =
      scanListedLines(database, "", isKept, [&](std::string_view, const std::string&) -> bool {
        if (++visits == 100)
          throw std::runtime_error("visitor gave up");
        return true;
      });
  ASSERT_FALSE(scanned);
  EXPECT_EQ(scanned.error().message(), "read files lists in " + installed() + ": visitor gave up");
  EXPECT_EQ(visits, 100u);
}

TEST(ListedLineScan, NoDatabaseGivesNoLines) {
  TempDir root;
  const Root handle = Root::open(root.path());
  Database database(handle);
  size_t visits = 0;
  const auto count = [&](std::string_view, const std::string&) {
    ++visits;
    return true;
  };
  EXPECT_TRUE(scanListedLines(database, "", isKept, count));
  EXPECT_TRUE(scanListedLines(database, std::vector<std::string>{"a", "b"}, isKept, count));
  EXPECT_EQ(visits, 0u);
}

}  // namespace
}  // namespace jux
