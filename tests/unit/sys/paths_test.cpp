/*
 * Checks cleanPath, joinPath, relativePath and isWithin on plain strings. No test creates the
 * paths it names, so the expected values follow from the text alone. The table loops print their
 * inputs on failure, because the line number is the same for every row.
 */
#include "jux_utils/sys/paths.h"

#include <gtest/gtest.h>

namespace jux {
namespace {

struct CleanCase {
  const char* input;
  const char* expected;
};

TEST(CleanPath, FollowsTheLexicalRules) {
  // A ".." that has nothing left to cancel stays in a relative path but vanishes at the root:
  // "a/../../x" becomes "../x", while "/../a" becomes "/a".
  const CleanCase cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"//a/../b/", "/b"},
      {"a/..", "."},
      {"../x", "../x"},
      {"a/../../x", "../x"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"./a/./b/.", "a/b"},
      {"a//b///c/", "a/b/c"},
      {"usr/lib/", "usr/lib"},
      {"..", ".."},
      {"../..", "../.."},
      {"a/b/../../..", ".."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cleanPath(c.input), c.expected) << "input: " << c.input;
}

// Cleaning covers the whole joined text, so the second part can climb out of the first: "/mnt/r"
// with "../x" gives "/mnt/x". Two empty parts stay empty, whereas cleanPath turns "" into ".".
TEST(JoinPath, CleansTheJoinedText) {
  EXPECT_EQ(joinPath("/", "usr/bin/"), "/usr/bin");
  EXPECT_EQ(joinPath("/mnt/r", "files/../x"), "/mnt/r/x");
  EXPECT_EQ(joinPath("/mnt/r", "../x"), "/mnt/x");
  EXPECT_EQ(joinPath("/mnt/r/", "var/lib/jux/installed/"), "/mnt/r/var/lib/jux/installed");
  EXPECT_EQ(joinPath("root", "a"), "root/a");
  EXPECT_EQ(joinPath("", "a/"), "a");
  EXPECT_EQ(joinPath("/r", ""), "/r");
  EXPECT_EQ(joinPath("", ""), "");
}

struct RelativeCase {
  const char* root;
  const char* target;
  const char* expected;  // nullptr: cannot be formed
};

TEST(RelativePath, FollowsTheLexicalRules) {
  // Whole components are compared: "/mnt/rx" is a sibling of "/mnt/r", hence "../rx/a". An
  // absolute path paired with a relative one has no answer.
  const RelativeCase cases[] = {
      {"/", "/usr/bin/ls", "usr/bin/ls"},
      {"/", "/", "."},
      {"/mnt/r", "/mnt/r", "."},
      {"/mnt/r", "/mnt/rx/a", "../rx/a"},
      {"/mnt/r/", "/mnt/r/a", "a"},
      {"/a/b", "/c", "../../c"},
      {"", "/x", nullptr},
      {"sysroot", "/x", nullptr},
      {"/x", "rel", nullptr},
      {"", "", "."},
      {".", "a/b", "a/b"},
      {"a", "b", "../b"},
      {"//a/../b/", "/b/c", "c"},
  };
  for (const auto& c : cases) {
    auto got = relativePath(c.root, c.target);
    if (c.expected == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.root << " -> " << c.target << " gave " << got.value_or("");
    } else {
      // Must stop here on failure, since the next line dereferences the result.
      ASSERT_TRUE(got.has_value()) << c.root << " -> " << c.target;
      EXPECT_EQ(*got, c.expected) << c.root << " -> " << c.target;
    }
  }
}

TEST(IsWithin, RejectsPathsThatClimbOut) {
  EXPECT_TRUE(isWithin("/mnt/r", "/mnt/r/x"));
  EXPECT_TRUE(isWithin("/mnt/r", "/mnt/r"));
  EXPECT_FALSE(isWithin("/mnt/r", "/mnt/x"));
  EXPECT_FALSE(isWithin("/mnt/r", "/mnt/rx"));
  EXPECT_TRUE(isWithin("/", "/x"));
  EXPECT_TRUE(isWithin("sysroot", "sysroot/a"));
  EXPECT_FALSE(isWithin("sysroot", "x"));
  EXPECT_FALSE(isWithin(".", "../x"));
  EXPECT_TRUE(isWithin(".", "x"));
}

}  // namespace
}  // namespace jux
