#include "jux_utils/sys/background_closer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace jux {
namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// More descriptors than the queue holds, so callers also wait for room.
TEST(BackgroundCloserTest, EveryDescriptorIsClosedWhenTheCloserGoes) {
  std::vector<int> handedOver;
  {
    BackgroundCloser closer(2);
    for (int i = 0; i < 1000; ++i) {
      int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      handedOver.push_back(fd);
      closer.close(Fd(fd));
    }
    closer.close(Fd());  // an empty one is ignored
  }
  // The numbers are only reused by later opens; none happened.
  for (int fd : handedOver)
    EXPECT_FALSE(isOpen(fd)) << fd;
}

TEST(BackgroundCloserTest, UnusedCloserStartsNothingAndEndsAtOnce) {
  BackgroundCloser closer;
}

}  // namespace
}  // namespace jux
