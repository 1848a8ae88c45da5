#include "jux_utils/package_utils/root/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/database/record_scratch.h"
#include "jux_utils/package_utils/install/recovery.h"
#include "jux_utils/package_utils/root/transaction.h"
#include "jux_utils/sys/fs.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using test::readText;
using test::TempDir;
using test::writeText;

// Runs the journal's writer in a child that dies without cleaning up, as a
// killed run would.
void dieAfter(const std::function<void()>& write) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    write();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
}

class JournalTest : public ::testing::Test {
 protected:
  JournalTest() { test::makeTree(root / "var/lib/jux/installed"); }

  std::string recover() {
    Root handle = Root::open(root.path());
    RecordedProgress reported;
    handle.reportTo(reported);
    Database database(handle);
    auto recovered = recoverInterruptedRun(database);
    EXPECT_TRUE(recovered) << recovered.error().message();
    return reported.text();
  }

  TempDir root;
};

// Killed before it committed: what the run made goes, what it staged goes,
// and what was there before stays as it was.
TEST_F(JournalTest, AnUncommittedRunIsUndone) {
  test::makeTree(root / "usr");
  writeText(root / "usr/old", "old");
  dieAfter([&] {
    const Root handle = Root::open(root.path());
    auto journal = Journal::begin(handle, "demo");
    if (!journal)
      ::_exit(1);
    ::mkdir((root / "usr/new").c_str(), 0755);
    journal->madeDirectory("usr/new");
    writeText(root / "usr/new/file", "new");
    journal->madeEntry("usr/new/file");
    journal->staged("usr/old", ".jux-aaaaaaaaaaaa");
    writeText(root / "usr/.jux-aaaaaaaaaaaa", "replacement");
    journal->staged("usr/old", ".jux-bbbbbbbbbbbb");  // killed before it was made
    ::_exit(0);
  });
  ASSERT_TRUE(pathExists(root / "var/lib/jux/journal"));

  EXPECT_EQ(recover(), "Rolled back the interrupted installation of package (demo)\n");
  EXPECT_EQ(listDir(root / "usr").value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{"old"});
  EXPECT_EQ(readText(root / "usr/old"), "old");
  EXPECT_FALSE(pathExists(root / "var/lib/jux/journal"));
  EXPECT_EQ(recover(), "") << "nothing left to do";
}

// A run killed after its commit group: the record decides. Put in place,
// the run is completed (the old entries it kept go, its obsolete paths are
// swept); not yet, the exchanged entries go back and the run is undone. An
// earlier version's journal, which names no record stage, goes the same way.
TEST_F(JournalTest, ACommittingRunIsCompletedOrUndoneByItsRecord) {
  for (const auto& [recordPlaced, legacy] :
       {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
    SCOPED_TRACE(std::string(recordPlaced ? "record in place" : "record not yet in place") +
                 (legacy ? ", no record stage in the journal" : ""));
    (void)removeAll(root / "usr");
    (void)removeAll(root / "var");
    test::makeTree(root / "usr");
    writeText(root / "usr/old", "old");
    writeText(root / "usr/obsolete", "gone soon");
    test::makeTree(root / "var/lib/jux/installed/demo");
    writeText(root / "var/lib/jux/installed/demo/files", "usr/obsolete\nusr/old\n");
    writeText(root / "var/lib/jux/installed/demo/info", "v1");
    dieAfter([&] {
      const Root handle = Root::open(root.path());
      auto journal = Journal::begin(handle, "demo");
      if (!journal)
        ::_exit(1);
      journal->staged("usr/old", ".jux-aaaaaaaaaaaa");
      writeText(root / "usr/.jux-aaaaaaaaaaaa", "new");
      const std::string freshName = recordScratchName(kFreshRecordPrefix, ::getpid());
      if (!legacy)
        journal->stagingRecord("var/lib/jux", freshName,
                               recordScratchName(kAsideRecordPrefix, ::getpid()),
                               "var/lib/jux/installed/demo");
      const std::string fresh = root / ("var/lib/jux/" + freshName);
      test::makeTree(fresh);
      writeText(fresh + "/files", "usr/old\n");
      writeText(fresh + "/info", "v2");
      struct stat st {};
      ::stat(fresh.c_str(), &st);
      struct stat staged {};
      ::stat((root / "usr/.jux-aaaaaaaaaaaa").c_str(), &staged);
      if (!journal->commit(st.st_dev, st.st_ino, {{"usr/old", ".jux-aaaaaaaaaaaa", staged.st_ino}},
                           {"usr/obsolete"}, false))
        ::_exit(1);
      ::renameat2(AT_FDCWD, (root / "usr/.jux-aaaaaaaaaaaa").c_str(), AT_FDCWD,
                  (root / "usr/old").c_str(), RENAME_EXCHANGE);
      if (recordPlaced)
        ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD,
                    (root / "var/lib/jux/installed/demo").c_str(), RENAME_EXCHANGE);
      ::_exit(0);
    });

    if (recordPlaced) {
      EXPECT_EQ(recover(), "Removing: " + root / "usr/obsolete" +
                               "\nCompleted the interrupted installation of package (demo)\n");
      EXPECT_EQ(readText(root / "usr/old"), "new");
      EXPECT_FALSE(pathExists(root / "usr/obsolete"));
      EXPECT_EQ(readText(root / "var/lib/jux/installed/demo/info"), "v2");
    } else {
      EXPECT_EQ(recover(), "Rolled back the interrupted installation of package (demo)\n");
      EXPECT_EQ(readText(root / "usr/old"), "old");
      EXPECT_EQ(readText(root / "usr/obsolete"), "gone soon");
      EXPECT_EQ(readText(root / "var/lib/jux/installed/demo/info"), "v1");
    }
    const std::vector<std::string> left = recordPlaced
                                              ? std::vector<std::string>{"old"}
                                              : std::vector<std::string>{"obsolete", "old"};
    EXPECT_EQ(listDir(root / "usr").value_or(std::vector<std::string>{"?"}), left);
    EXPECT_EQ(listDir(root / "var/lib/jux").value_or(std::vector<std::string>{"?"}),
              std::vector<std::string>{"installed"});
  }
}

// A power loss before the commit keeps the lines that were synced, the
// intents the run wrote before its first change, and may lose every later
// one, while what the run made reaches the disk whole. The way back removes
// what the intents name and the run made, of the kind named, and the names
// that begin with the run's tag in their directories, and nothing that
// stood before the run, whatever its kind.
TEST_F(JournalTest, APowerLossBeforeTheCommitIsUndoneByTheIntents) {
  test::makeTree(root / "usr/empty");
  writeText(root / "usr/old", "old");
  writeText(root / "usr/kept", "kept");
  ASSERT_EQ(::symlink("old", (root / "usr/link").c_str()), 0);
  writeText(root / "usr/.jux-zzzzzzzzzzzz", "another run's");
  ::usleep(30000);  // what stood is older than the journal, by the file system's clock
  dieAfter([&] {
    const Root handle = Root::open(root.path());
    auto journal = Journal::begin(handle, "demo");
    if (!journal)
      ::_exit(1);
    journal->tempNamesBeginWith("abcdef");
    for (const auto& [kind, rel] : {std::pair{'5', "usr/new"},
                                    {'0', "usr/new/file"},
                                    {'2', "usr/new/link"},
                                    {'1', "usr/new/hard"},
                                    {'1', "usr/new/kept"},
                                    {'0', "usr/new/never"},
                                    {'0', "usr/old"},
                                    {'0', "usr/kept"},
                                    {'2', "usr/link"},
                                    {'5', "usr/empty"},
                                    {'0', "usr/new/wrongkind"}})
      journal->mayMakeAny(kind, rel);
    if (!journal->makeDurable())
      ::_exit(1);
    // Made whole, their lines lost with the power.
    test::makeTree(root / "usr/new/wrongkind");
    writeText(root / "usr/new/file", "new");
    if (::chmod((root / "usr/new/file").c_str(), 0644) != 0 ||
        ::symlink("file", (root / "usr/new/link").c_str()) != 0 ||
        ::link((root / "usr/new/file").c_str(), (root / "usr/new/hard").c_str()) != 0 ||
        ::link((root / "usr/kept").c_str(), (root / "usr/new/kept").c_str()) != 0)
      ::_exit(1);
    writeText(root / "usr/.jux-abcdef000000", "the replacement of usr/old");
    test::makeTree(root / "usr/.jux-abcdef000001/below");
    auto text = readFile(root / "var/lib/jux/journal");
    const size_t last = text ? text->rfind("\nI ") : std::string::npos;
    const size_t end = last == std::string::npos ? last : text->find('\n', last + 1) + 1;
    if (end == std::string::npos || ::truncate((root / "var/lib/jux/journal").c_str(), end) != 0)
      ::_exit(1);
    ::_exit(0);
  });
  ASSERT_TRUE(pathExists(root / "var/lib/jux/journal"));

  EXPECT_EQ(recover(), "Rolled back the interrupted installation of package (demo)\n");
  EXPECT_EQ(listDir(root / "usr").value_or(std::vector<std::string>{"?"}),
            (std::vector<std::string>{".jux-zzzzzzzzzzzz", "empty", "kept", "link", "new", "old"}));
  // A directory where the run meant a file is not the run's file, and the
  // run's link to a file that stood may be a name that stood: both stay.
  EXPECT_EQ(listDir(root / "usr/new").value_or(std::vector<std::string>{"?"}),
            (std::vector<std::string>{"kept", "wrongkind"}));
  EXPECT_EQ(readText(root / "usr/old"), "old");
  EXPECT_EQ(readText(root / "usr/kept"), "kept");
  EXPECT_FALSE(pathExists(root / "var/lib/jux/journal"));
}

// A journal an earlier version left, whose exchanges are Y lines after the
// commit group: the old entry under the temporary name goes back.
TEST_F(JournalTest, AnEarlierVersionsJournalIsUndoneAsWritten) {
  test::makeTree(root / "usr");
  writeText(root / "usr/old", "new");
  writeText(root / "usr/.jux-aaaaaaaaaaaa", "old");  // exchanged
  struct stat placed {};
  ASSERT_EQ(::stat((root / "usr/old").c_str(), &placed), 0);
  writeText(root / "var/lib/jux/journal",
            "jux-journal 1\npid 1\npackage demo\nstart 0 0\nS .jux-aaaaaaaaaaaa usr/old\n"
            "C 1 1\nE\nY " +
                std::to_string(placed.st_ino) + " usr/old\n");

  EXPECT_EQ(recover(), "Rolled back the interrupted installation of package (demo)\n");
  EXPECT_EQ(listDir(root / "usr").value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{"old"});
  EXPECT_EQ(readText(root / "usr/old"), "old");
}

// A transaction that ends without finishing is rolled back through its
// journal: what it made goes, the journal goes, and so do the levels of the
// database directory it made in a root that had none.
TEST_F(JournalTest, ATransactionThatDidNotFinishLeavesNoTrace) {
  (void)removeAll(root / "var");
  {
    const Root handle = Root::open(root.path());
    Transaction transaction(handle, "demo");
    ASSERT_TRUE(transaction.prepare());
    transaction.willMake("x");
    writeText(root / "x", "x");
    transaction.madeEntry("x");
    ASSERT_TRUE(pathExists(root / "var/lib/jux/journal"));
  }
  EXPECT_EQ(listDir(root.path()).value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{});
}

}  // namespace
}  // namespace jux
