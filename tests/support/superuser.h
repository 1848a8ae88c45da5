#pragma once

#include <gtest/gtest.h>

namespace jux::test {

// Whether the suite runs as the superuser. Installing and removing need it,
// and so do the mount namespaces some tests make. Run by anyone else, as a
// package build runs it, those tests skip with the reason and the rest run.
bool isRoot();

// A fixture for suites whose every test installs or removes.
class SuperuserTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace jux::test
