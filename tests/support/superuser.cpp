/*
 * Lets tests that need root skip themselves, judged by the effective user ID.
 */
#include "support/superuser.h"

#include <unistd.h>

namespace jux::test {

bool isRoot() {
  return ::geteuid() == 0;
}

void SuperuserTest::SetUp() {
  if (!isRoot())
    GTEST_SKIP() << "installing and removing need root";
}

}  // namespace jux::test
