#include "jux_utils/package_utils/database/entry_cleaning.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace jux {
namespace {

TEST(EntryCleaning, CleansWhatOlderListsMaySpellOtherwise) {
  struct Case {
    const char* line;
    const char* clean;
  };
  const Case cases[] = {
      {"usr/lib/x", "usr/lib/x"},
      {"usr/lib/", "usr/lib/"},
      {"usr//lib/x", "usr/lib/x"},
      {"usr/./lib/y", "usr/lib/y"},
      {"./usr/lib/", "usr/lib/"},
      {"usr//lib//", "usr/lib/"},
      {"usr/lib/../bin/z", "usr/bin/z"},
      {"/usr/lib/x", "usr/lib/x"},
      {"usr/lib/.", "usr/lib"},
      {"usr/.hidden/.x", "usr/.hidden/.x"},
      {".config/", ".config/"},
      {"..x/y", "..x/y"},
      // Still climbing out, so every sweep still refuses it.
      {"../etc/passwd", "../etc/passwd"},
      {"/../etc/passwd", "../etc/passwd"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string line = c.line;
    if (line != c.clean) {
      EXPECT_FALSE(isCleanEntry(line));
      EXPECT_TRUE(mayBeUncleanEntry(line));
    }
    EXPECT_EQ(cleanEntry(line), c.clean);
    EXPECT_EQ(cleanEntry(c.clean), c.clean) << "cleaning twice changes nothing";
  }
}

// The word-wise tests against the exact one, over every length and every
// place of "/" and "." within and across the eight-byte words.
TEST(EntryCleaning, TheQuickTestsNeverPassAnUncleanLine) {
  std::mt19937 random(23);
  const char alphabet[] = {'a', 'b', '/', '.'};
  for (int round = 0; round < 200000; ++round) {
    std::string line(random() % 24, 'a');
    for (char& c : line)
      c = alphabet[random() % 4];
    // Read past its end, the padded test passes over what follows.
    const std::string padded = line + std::string(kCleaningTestReadsAhead, '/');
    const std::string_view inPadding(padded.data(), line.size());
    ASSERT_EQ(mayBeUncleanPaddedEntry(inPadding), mayBeUncleanEntry(line)) << line;
    if (!isCleanEntry(line)) {
      ASSERT_TRUE(mayBeUncleanEntry(line)) << line;
    }
    // The reader's one pass finds the line's end and the same answer.
    const std::string withEnd = line + "\n./x//" + std::string(kCleaningTestReadsAhead, '/');
    const LineEnd end = findLineEnd(withEnd.data(), line.size() + 1 + random() % 6);
    ASSERT_EQ(end.lf, line.size()) << line;
    ASSERT_EQ(end.mayBeUnclean, mayBeUncleanEntry(line)) << line;
    // The same line inside a run of clean ones: its first byte or one after
    // it is named, never one before.
    const std::string before = "usr/lib/a\nusr/share/x\n";
    const std::string lines = before + line + "\nusr/b\n";
    const std::string linesPadded = lines + std::string(kCleaningTestReadsAhead, '.');
    const size_t suspect = firstMaybeUncleanByte(linesPadded.data(), lines.size());
    if (!isCleanEntry(line)) {
      ASSERT_GE(suspect, before.size()) << line;
      ASSERT_LE(suspect, before.size() + line.size()) << line;
    }
    if (!mayBeUncleanEntry(line)) {
      ASSERT_EQ(suspect, lines.size()) << line;
    }
  }
}

}  // namespace
}  // namespace jux
