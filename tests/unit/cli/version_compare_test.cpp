/*
 * Pins the order that compareVersions gives to version texts, using pairs listed from older to
 * newer. The parameterised test checks each pair in both directions, and a plain test covers
 * equality.
 */
#include "cli/version_compare.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace jux::cli {
namespace {

// The fault text names the mistake or rule the pair is meant to expose and is printed on failure.
struct VersionCase {
  std::string older;
  std::string newer;
  const char* fault;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const VersionCase& c, std::ostream* out) {
  *out << c.older << " < " << c.newer;
}

class VersionOrderTest : public ::testing::TestWithParam<VersionCase> {};

// Only the sign of the result counts, and swapping the arguments must flip it.
TEST_P(VersionOrderTest, OrdersBothWays) {
  const VersionCase& c = GetParam();
  EXPECT_LT(compareVersions(c.older, c.newer), 0) << c.fault;
  EXPECT_GT(compareVersions(c.newer, c.older), 0) << c.fault;
}

INSTANTIATE_TEST_SUITE_P(
    Table, VersionOrderTest,
    ::testing::Values(
        VersionCase{"1.9", "1.10", "numbers compared as text"},
        VersionCase{"1.0", "1.0.1", "a longer version is newer"},
        VersionCase{"2", "10", "single numbers compared as text"},
        VersionCase{"1.0", "1.0a", "a trailing letter run makes it newer"},
        VersionCase{"1.0a", "1.0b", "letter runs compared byte-wise"},
        VersionCase{"1.0rc1", "1.0.1", "a digit run beats a letter run"},
        VersionCase{"1.2", "1.02.1", "leading zeros change the number"},
        VersionCase{"1.01", "1.1", "equal runs must fall back to bytes"},
        VersionCase{"1-0", "1.0", "equal runs with other separators fall back to bytes"},
        VersionCase{"", "0", "the empty text is the oldest"},
        VersionCase{"99999999999999999999", "100000000000000000000", "long numbers overflow"},
        VersionCase{"B", "a", "letters compared by byte value"}));

// Zero is reserved for identical bytes: "01" and "1" hold the same number, yet they must still be
// ordered.
TEST(VersionCompareTest, OnlyIdenticalTextsAreEqual) {
  EXPECT_EQ(compareVersions("1.0", "1.0"), 0);
  EXPECT_EQ(compareVersions("", ""), 0);
  EXPECT_NE(compareVersions("1.0", "1..0"), 0);
  EXPECT_NE(compareVersions("01", "1"), 0);
}

}  // namespace
}  // namespace jux::cli
