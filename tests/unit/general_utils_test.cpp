/*
 * Tests the architecture probe and a few helpers for lists of strings. GetArch takes the path of
 * the program to run, so the tests hand it small shell scripts that print, fail or echo their
 * arguments. The list helpers are compared by whole result, order included.
 */
#include "jux_utils/general_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace jux {
namespace {

using List = std::vector<std::string>;

// Each call writes to the same path, so a script must be used before the next one is made.
std::string script(const test::TempDir& dir, const std::string& body) {
  const std::string path = dir / "uname";
  test::writeText(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(GetArch, TrimsWhatUnamePrints) {
  test::TempDir dir;
  EXPECT_EQ(GetArch(script(dir, "printf 'x86_64\\n'\n")), "x86_64");
  EXPECT_EQ(GetArch(script(dir, "printf ' \\taarch64 \\n\\n'\n")), "aarch64");
}

TEST(GetArch, PassesMinusM) {
  test::TempDir dir;
  // The script prints the number of its arguments and the first one, so -m must be the only
  // argument.
  EXPECT_EQ(GetArch(script(dir, "echo \"$#:$1\"\n")), "1:-m");
}

TEST(GetArch, FailureGivesEmptyText) {
  test::TempDir dir;
  EXPECT_EQ(GetArch(dir / "missing"), "");
  // Output that looks right does not count when the program exits with a failure.
  EXPECT_EQ(GetArch(script(dir, "echo x86_64; exit 1\n")), "");
  // What the probe writes to standard error is not part of the answer.
  EXPECT_EQ(GetArch(script(dir, "echo noise >&2; echo riscv64\n")), "riscv64");
}

TEST(GetArch, RealUnameAnswers) {
  EXPECT_FALSE(GetArch().empty());
}

TEST(StringSliceRemove, DropsOnlyTheFirstMatch) {
  EXPECT_EQ(stringSliceRemove({"a", "b", "a", "c"}, "a"), (List{"b", "a", "c"}));
  EXPECT_EQ(stringSliceRemove({"a", "b", "c"}, "c"), (List{"a", "b"}));
  EXPECT_EQ(stringSliceRemove({"a", "b"}, "z"), (List{"a", "b"}));
  EXPECT_EQ(stringSliceRemove({}, "a"), List{});
  EXPECT_EQ(stringSliceRemove({"", "a"}, ""), List{"a"});
}

TEST(StringSliceRemoveEmpty, KeepsNonEmptyInOrder) {
  EXPECT_EQ(stringSliceRemoveEmpty({"", "b", "", "a", ""}), (List{"b", "a"}));
  EXPECT_EQ(stringSliceRemoveEmpty({"", ""}), List{});
  // A single space is an item with content and stays.
  EXPECT_EQ(stringSliceRemoveEmpty({" ", "x"}), (List{" ", "x"}));
}

TEST(JoinTexts, PutsTheSeparatorBetweenEachTwo) {
  EXPECT_EQ(joinTexts({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(joinTexts({"", "b"}, ", "), ", b");  // an empty first item still gets its separator
  EXPECT_EQ(joinTexts({}, ", "), "");
}

}  // namespace
}  // namespace jux
