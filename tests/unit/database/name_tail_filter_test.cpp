#include "jux_utils/package_utils/database/name_tail_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace jux {
namespace {

// The filter may let other paths through, but must never turn away a path
// that ends in one of its names, whatever comes before the name.
TEST(NameTailFilter, NeverMissesAPathEndingInOneOfItsNames) {
  NameTailFilter filter(3);
  for (const char* name : {"sh", "libfoo.so.1", "12345678"})
    filter.add(name);
  for (const char* path : {"sh", "bin/sh", "usr/bin/sh", "a//sh", "bin/sh/", "lib/libfoo.so.1",
                           "usr/lib/libfoo.so.1", "x/12345678", "12345678/"}) {
    EXPECT_TRUE(filter.mayMatch(path)) << path;
  }
  // A last component that cleaning takes away could name anything.
  EXPECT_TRUE(filter.mayMatch("usr/bin/.."));
  EXPECT_TRUE(filter.mayMatch("usr/bin/."));
}

TEST(NameTailFilter, TurnsAwayMostOtherNames) {
  NameTailFilter filter(1);
  filter.add("libfoo.so.1");
  int passed = 0;
  for (int i = 0; i < 1000; ++i)
    passed += filter.mayMatch("usr/share/doc/file-" + std::to_string(i) + ".txt") ? 1 : 0;
  EXPECT_LT(passed, 20);
  EXPECT_FALSE(filter.mayMatch("usr/bin/sh"));
}

}  // namespace
}  // namespace jux
