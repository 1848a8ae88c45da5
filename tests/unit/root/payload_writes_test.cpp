#include "jux_utils/package_utils/root/payload_writes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "jux_utils/sys/fs.h"
#include "support/reporting_root.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace jux {
namespace {

using test::TempDir;

std::string nameOf(int i) {
  char name[16];
  std::snprintf(name, sizeof name, "f%03d", i);
  return name;
}

// Different contents for every file, from empty to the largest queued.
std::string contentOf(int i) {
  const size_t size = i == 1 ? PayloadWrites::kMaxFileSize : static_cast<size_t>(i) * 331 % 5000;
  std::string text(size, 'a');
  for (size_t at = 0; at < size; at += 7)
    text[at] = static_cast<char>('A' + (i + at) % 26);
  return text;
}

mode_t modeOf(int i) {
  const mode_t modes[] = {0644, 0755, 0600, 04755, 01644};
  return modes[i % 5];
}

class PayloadWritesTest : public ::testing::Test {
 protected:
  // Queues file i as the extraction does: its name made where nothing stood,
  // its data in the next buffer. A failing file gets a descriptor that
  // cannot be written. false once the buffer reports a failure.
  bool queue(PayloadWrites& writes, int i, bool failing = false) {
    auto buffer = writes.nextBuffer();
    if (!buffer) {
      error = buffer.error().message();
      return false;
    }
    const std::string rel = nameOf(i);
    const std::string content = contentOf(i);
    EXPECT_EQ(buffer->size(), PayloadWrites::kMaxFileSize);
    std::copy(content.begin(), content.end(), buffer->begin());
    Fd fd(::openat(handle.fd(), rel.c_str(),
                   (failing ? O_RDONLY : O_WRONLY) | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd) << rel;
    writes.submit(std::move(fd), rel, handle.pathOf(rel), modeOf(i), content.size());
    return true;
  }

  // What files 0 to count-1 hold as whole files, in a snapshot's words.
  test::Snapshot whole(int count) {
    test::Snapshot want;
    for (int i = 0; i < count; ++i)
      want[nameOf(i)] = "file " + std::to_string(modeOf(i)) + " x1 " + contentOf(i);
    return want;
  }

  std::string lines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i)
      text += "Creating File: " + handle.pathOf(nameOf(i)) + "\n";
    return text;
  }

  RecordedProgress reported;  // what the library reports, read instead of standard output
  TempDir root;
  Root handle = test::withReport(Root::open(root.path()), reported);
  std::string error;
};

// More files than there are slots, so helpers write batches while slots are
// reused: each file comes out whole with its mode, each line once the file
// is whole, in the order queued.
TEST_F(PayloadWritesTest, FilesAreWrittenWholeAndReportedInOrder) {
  constexpr int kFiles = 150;
  reported = RecordedProgress();
  {
    PayloadWrites writes(handle);
    for (int i = 0; i < kFiles; ++i)
      ASSERT_TRUE(queue(writes, i)) << error;
    auto drained = writes.drain();
    EXPECT_TRUE(drained) << drained.error().message();
  }
  EXPECT_EQ(reported.text(), lines(kFiles));
  EXPECT_NO_PROBLEMS(test::differences(whole(kFiles), test::snapshotOf(root.path())));
}

// The root holds what it would have held had the run stopped at the failed
// file: the files before it whole, it and those queued after it removed. Its
// line comes last, then its error.
TEST_F(PayloadWritesTest, AFailedWriteIsReportedForItsFileAndEndsTheReport) {
  for (int failing : {1, 5, 40}) {
    SCOPED_TRACE("file " + std::to_string(failing) + " fails");
    for (const std::string& name : listDir(root.path()).value_or(std::vector<std::string>{}))
      ASSERT_TRUE(removePath(root / name));
    error.clear();
    reported = RecordedProgress();
    {
      PayloadWrites writes(handle);
      int i = 0;
      while (i < 60 && queue(writes, i, i == failing))
        ++i;
      if (error.empty()) {
        auto drained = writes.drain();
        error = drained ? "no error" : drained.error().message();
      }
    }
    EXPECT_EQ(reported.text(), lines(failing + 1));
    EXPECT_EQ(error, "write " + handle.pathOf(nameOf(failing)) + ": Bad file descriptor");
    EXPECT_NO_PROBLEMS(test::differences(whole(failing), test::snapshotOf(root.path())));
  }
}

// Files never reported (the extraction failed elsewhere) go with the writer,
// silently.
TEST_F(PayloadWritesTest, FilesNeverReportedAreRemoved) {
  reported = RecordedProgress();
  {
    PayloadWrites writes(handle);
    for (int i = 0; i < 20; ++i)
      ASSERT_TRUE(queue(writes, i)) << error;
  }
  EXPECT_EQ(reported.text(), "");
  EXPECT_EQ(listDir(root.path()).value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace jux
