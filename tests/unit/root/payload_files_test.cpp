#include "jux_utils/package_utils/root/payload_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "jux_utils/package_utils/root/granted_mode.h"
#include "jux_utils/package_utils/root/transaction.h"
#include "jux_utils/sys/fs.h"
#include "support/reporting_root.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace jux {
namespace {

using test::readText;
using test::snapshotOf;
using test::TempDir;
using test::writeText;

// What stands at a path: "none", "dir 755", "link -> target" or "file 644 content".
std::string entryAt(const std::string& path) {
  auto st = lstatPath(path);
  if (!st)
    return "none";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", st->st_mode & 07777);
  if (S_ISDIR(st->st_mode))
    return std::string("dir ") + mode;
  if (S_ISLNK(st->st_mode))
    return "link -> " + readLink(path).value_or("?");
  return std::string("file ") + mode + " " + readFile(path).value_or("?");
}

class PayloadFilesTest : public ::testing::Test {
 protected:
  PayloadFilesTest() { reset(); }

  // The usual tree: usr/bin and usr/lib/real inside, a file outside that a
  // link in the root may name.
  void reset() {
    ASSERT_TRUE(removeAll(root / "usr"));
    test::makeTree(root / "usr/bin");
    test::makeTree(root / "usr/lib");
    writeText(root / "usr/lib/real", "real");
    writeText(outside / "victim", "victim");
  }

  // A whole new file at rel through create() and place(): "" or what failed.
  std::string writeNew(PayloadFiles& files, const std::string& rel, const std::string& content) {
    const std::string path = handle.pathOf(rel);
    auto created = files.create(rel, path);
    if (!created)
      return "before: " + created.error().message();
    if (!*created)
      return "create: " + created->error().message();
    StagedFile& file = **created;
    if (auto written = writeAll(file.fd(), content, path); !written)
      return written.error().message();
    if (::fchmod(file.fd(), 0644) != 0)
      return "chmod failed";
    if (auto placed = files.place(file, rel); !placed)
      return placed.error().message();
    return "";
  }

  RecordedProgress reported;  // what the library reports, read instead of standard output
  TempDir root;
  TempDir outside;
  Root handle = test::withReport(Root::open(root.path()), reported);
};

struct Arrangement {
  const char* name;
  std::function<void(const std::string& at)> make;
  std::string stands;  // what entryAt then shows
};

// What may stand at a place other than a directory: a file, and links to a
// file of the root, to a host file (victim) outside it, and to nothing.
std::vector<Arrangement> filesAndLinks(const std::string& victim) {
  return {
      {"a file", [](const std::string& at) { writeText(at, "old"); }, "file 644 old"},
      {"a link to a file of the root",
       [](const std::string& at) { ASSERT_TRUE(makeSymlink("../lib/real", at)); },
       "link -> ../lib/real"},
      {"a link to a host file outside",
       [victim](const std::string& at) { ASSERT_TRUE(makeSymlink(victim, at)); },
       "link -> " + victim},
      {"a dangling link", [](const std::string& at) { ASSERT_TRUE(makeSymlink("gone", at)); },
       "link -> gone"},
  };
}

// A new file replaces what stood there, a link above all, which is never
// written through; until the commit the old entry stays whole, and a run
// that never commits leaves the root as it was, without temporary names.
TEST_F(PayloadFilesTest, ANewFileReplacesWhatStandsThereOnlyAtTheCommit) {
  const std::string victim = outside / "victim";
  std::vector<Arrangement> cases = {{"nothing", [](const std::string&) {}, "none"}};
  for (Arrangement& standing : filesAndLinks(victim))
    cases.push_back(std::move(standing));
  cases.push_back(
      {"an empty directory", [](const std::string& at) { test::makeTree(at); }, "dir 755"});
  const std::string tool = root / "usr/bin/tool";
  for (const Arrangement& c : cases) {
    for (bool commit : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (commit ? ", committed" : ", not committed"));
      reset();
      c.make(tool);
      ASSERT_EQ(entryAt(tool), c.stands);
      const auto rest = snapshotOf(root.path(), {"usr/bin/tool"});
      {
        Transaction transaction(handle);
        PayloadFiles files(transaction);
        ASSERT_EQ(writeNew(files, "usr/bin/tool", "new"), "");
        // Where nothing stood the file is made in place at once.
        EXPECT_EQ(entryAt(tool), c.stands == "none" ? "file 644 new" : c.stands);
        if (commit) {
          auto committed = transaction.commitUnrecorded();
          ASSERT_TRUE(committed) << committed.error().message();
        }
      }
      EXPECT_EQ(entryAt(tool), commit ? "file 644 new" : c.stands);
      EXPECT_NO_PROBLEMS(test::differences(rest, snapshotOf(root.path(), {"usr/bin/tool"})));
      EXPECT_EQ(readText(victim), "victim");
    }
  }
}

// What create() refuses, it refuses before anything is made: in the words
// of the removal that would make way for the file, or of the create when
// only that fails.
TEST_F(PayloadFilesTest, ACreateThatCannotBeLeavesNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string rel;
    std::string error;  // with the message path in place of P
  };
  const std::vector<Case> cases = {
      {"a directory with something in it",
       [&] {
         test::makeTree(root / "usr/bin/tool");
         writeText(root / "usr/bin/tool/inside", "kept");
       },
       "usr/bin/tool", "before: remove P: Directory not empty"},
      {"a file as its directory", [&] { writeText(root / "usr/file", ""); }, "usr/file/tool",
       "before: remove P: Not a directory"},
      {"a name too long", [] {}, "usr/bin/" + std::string(256, 'n'),
       "before: remove P: File name too long"},
      {"no directory", [] {}, "usr/none/tool", "create: open P: No such file or directory"},
      // Resolved inside the root, the link names a directory the root lacks.
      {"a directory link to the host",
       [&] { ASSERT_TRUE(makeSymlink(outside.path(), root / "usr/out")); }, "usr/out/tool",
       "create: open P: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.arrange();
    const auto before = snapshotOf(root.path());
    {
      Transaction transaction(handle);
      PayloadFiles files(transaction);
      std::string want = c.error;
      want.replace(want.find('P'), 1, handle.pathOf(c.rel));
      EXPECT_EQ(writeNew(files, c.rel, "new"), want);
      // The transaction's journal, and the database directory it lies in,
      // are there until it ends.
      EXPECT_NO_PROBLEMS(test::differences(before, snapshotOf(root.path(), {"var"})));
    }
    EXPECT_NO_PROBLEMS(test::differences(before, snapshotOf(root.path())));
    EXPECT_EQ(listDir(outside.path()).value_or(std::vector<std::string>{"?"}),
              std::vector<std::string>{"victim"});
  }
}

// The quick way for a small file takes only a place where nothing stands,
// and changes nothing when it cannot: a link there is not written through.
TEST_F(PayloadFilesTest, CreateNewTakesOnlyAPlaceWhereNothingStands) {
  const std::string tool = root / "usr/bin/tool";
  const std::string victim = outside / "victim";
  std::vector<Arrangement> cases = filesAndLinks(victim);
  cases.push_back({"a directory", [](const std::string& at) { test::makeTree(at); }, "dir 755"});
  for (const Arrangement& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.make(tool);
    const auto before = snapshotOf(root.path());
    Transaction transaction(handle);
    PayloadFiles files(transaction);
    EXPECT_FALSE(files.createNew("usr/bin/tool", tool));
    EXPECT_NO_PROBLEMS(test::differences(before, snapshotOf(root.path(), {"var"})));
    EXPECT_EQ(readText(victim), "victim");
  }

  reset();
  {
    Transaction transaction(handle);
    PayloadFiles files(transaction);
    auto fd = files.createNew("usr/bin/tool", tool);
    ASSERT_TRUE(fd);
    EXPECT_EQ(entryAt(tool), "file 600 ") << "owner only while it is written";
  }
  EXPECT_EQ(entryAt(tool), "none") << "undone with the transaction";
}

// Links replace what stands at their place at the commit. A hard link names
// the entry itself (a link stays a link) or, when this run staged a
// replacement for it, the replacement.
TEST_F(PayloadFilesTest, LinksAreMadeBesideAndNameTheNewEntries) {
  writeText(root / "usr/bin/old", "old");
  writeText(root / "usr/bin/taken", "taken");
  ASSERT_TRUE(makeSymlink("../lib/real", root / "usr/bin/sym"));
  {
    Transaction transaction(handle);
    PayloadFiles files(transaction);
    auto made = files.makeSymlink("/etc/target", "usr/bin/taken", handle.pathOf("usr/bin/taken"));
    ASSERT_TRUE(made) << made.error().message();
    made = files.makeSymlink("../lib/real", "usr/bin/fresh", handle.pathOf("usr/bin/fresh"));
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_EQ(writeNew(files, "usr/bin/old", "new"), "");
    made = files.makeHardLink("usr/bin/old", handle.pathOf("usr/bin/old"), "usr/bin/hard",
                              handle.pathOf("usr/bin/hard"));
    ASSERT_TRUE(made) << made.error().message();
    made = files.makeHardLink("usr/bin/sym", handle.pathOf("usr/bin/sym"), "usr/bin/symhard",
                              handle.pathOf("usr/bin/symhard"));
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(entryAt(root / "usr/bin/taken"), "file 644 taken") << "before the commit";
    EXPECT_EQ(entryAt(root / "usr/bin/old"), "file 644 old") << "before the commit";
    auto committed = transaction.commitUnrecorded();
    ASSERT_TRUE(committed) << committed.error().message();
  }
  const test::Snapshot want = {
      {"fresh", "link -> ../lib/real"},   {"hard", "file 420 x2 new"},
      {"old", "file 420 x2 new"},         {"sym", "link -> ../lib/real"},
      {"symhard", "link -> ../lib/real"}, {"taken", "link -> /etc/target"},
  };
  EXPECT_NO_PROBLEMS(test::differences(want, snapshotOf(root / "usr/bin")));
  auto sym = lstatPath(root / "usr/bin/sym");
  auto symHard = lstatPath(root / "usr/bin/symhard");
  ASSERT_TRUE(sym && symHard);
  EXPECT_EQ(sym->st_ino, symHard->st_ino) << "the hard link is one to the symbolic link itself";
}

// A new directory gets its recorded mode whatever the umask, and its line;
// one already there, or reached through a link, is used as it is, silently;
// anything else in its place is an error. A run that never commits takes
// its new directories away again.
TEST_F(PayloadFilesTest, DirectoriesAreMadeOrUsedAsTheyAre) {
  test::makeTree(root / "usr/share");
  ASSERT_TRUE(changeMode(root / "usr/share", 0700));
  ASSERT_TRUE(makeSymlink("lib", root / "usr/lib64"));
  writeText(root / "usr/file", "file");
  ASSERT_TRUE(makeSymlink("gone", root / "usr/dangling"));
  struct Case {
    std::string rel;
    mode_t mode;
    std::string error;  // "" when made or used, else with P for the message path
    std::string stands;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"usr/new", 0750, "", "dir 750", "Creating Directory: P\n"},
      {"usr/tmp", 01777, "", "dir 1777", "Creating Directory: P\n"},
      {"usr/share", 0755, "", "dir 700", ""},
      {"usr/lib64", 0755, "", "link -> lib", ""},
      {"usr/file", 0755, "mkdir P: a non-directory stands there", "file 644 file", ""},
      // Made where the link leads, the link kept; undone with the rest.
      {"usr/dangling", 0750, "", "link -> gone", "Creating Directory: P\n"},
      {"usr/none/new", 0755, "mkdir P: No such file or directory", "none", ""},
  };
  const mode_t umask = ::umask(077);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const std::string path = handle.pathOf(c.rel);
    const std::string before = entryAt(path);
    {
      Transaction transaction(handle);
      PayloadFiles files(transaction);
      reported = RecordedProgress();
      auto made = files.makeDirectory(c.rel, path, RecordedMode{.mode = c.mode});
      std::string line = reported.text();
      std::string want = c.error;
      if (!want.empty())
        want.replace(want.find('P'), 1, path);
      EXPECT_EQ(made ? "" : made.error().message(), want);
      EXPECT_EQ(entryAt(path), c.stands);
      want = c.line;
      if (!want.empty())
        want.replace(want.find('P'), 1, path);
      EXPECT_EQ(line, want);
      EXPECT_EQ(entryAt(root / "usr/gone"), c.rel == "usr/dangling" ? "dir 750" : "none");
    }
    EXPECT_EQ(entryAt(path), before);
    EXPECT_EQ(entryAt(root / "usr/gone"), "none");
  }
  ::umask(umask);
}

}  // namespace
}  // namespace jux
