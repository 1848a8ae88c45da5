/*
 * Checks how a finished build output is copied into a root: which entries are installed and
 * listed, what happens to files already there, and which outputs are refused. Each test arranges
 * an output tree and a root in separate temporary directories, then calls install, which runs the
 * copy in a transaction and captures the progress text. The tests compare the returned files list,
 * that text and the state of the root afterwards. Set-ID expectations for a foreign owner are
 * checked only when running as root, since arranging them needs chown.
 */
#include "jux_utils/package_utils/build/build_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "jux_utils/sys/fs.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using test::makeTree;
using test::readText;
using test::TempDir;
using test::writeText;

// The outcome of one install: the listed paths or the error, and the progress text printed up to
// that point.
struct WalkRun {
  Result<std::vector<std::string>> files;
  std::string out;
};

// Commits only when the copy succeeded, and completes only when the commit did. The progress text
// is returned on failure too, so tests can tell how far a refused copy got.
WalkRun install(const std::string& output, const std::string& root,
                const std::vector<std::string>& keep = {}) {
  Root handle = Root::open(root);
  RecordedProgress reported;
  handle.reportTo(reported);
  Transaction transaction(handle);
  auto files = installBuildOutput(output, transaction, keep);
  if (files && transaction.commit())
    transaction.complete();
  return {std::move(files), reported.text()};
}

// Uses lstat, so a symbolic link reports its own type. That is what lets S_ISREG on the result
// prove that a link was replaced by a file.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

TEST(InstallBuildOutput, CopiesTheTreeInByteOrderDirectoriesFirst) {
  TempDir work, root;
  const std::string out = work / "output";
  makeTree(out + "/usr/bin");
  makeTree(out + "/usr/share");
  writeText(out + "/usr/bin/tool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((out + "/usr/bin/tool").c_str(), 04755), 0);
  writeText(out + "/Zed", "z");
  ASSERT_EQ(::symlink("../nowhere", (out + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((out + "/usr/pipe").c_str(), 0644), 0);
  makeTree(root / "usr");  // exists already: listed, but no "Creating Directory" line

  // A umask of 077 would turn 04755 into 04700 if the copy relied on the creation mode alone. It
  // is put back before the first assertion, because a failing ASSERT returns at once and would
  // leave it set for later tests.
  const mode_t oldMask = ::umask(077);
  WalkRun run = install(out, root.path());
  ::umask(oldMask);

  ASSERT_TRUE(run.files) << run.files.error().message();
  // Byte order puts upper case first: 'Z' (0x5A) comes before 'l' (0x6C). Directories end in '/'
  // and precede their contents. The pipe is absent from the list, and no error is raised for it.
  EXPECT_EQ(*run.files, (std::vector<std::string>{"Zed", "link", "usr/", "usr/bin/", "usr/bin/tool",
                                                  "usr/share/"}));
  const std::string r = root.path();
  EXPECT_EQ(run.out,
            "Copying all files...\n"
            "Creating File: " +
                r +
                "/Zed\n"
                "Creating Symlink: " +
                r +
                "/link  -> ../nowhere\n"
                "Creating Directory: " +
                r +
                "/usr/bin\n"
                "Creating File: " +
                r +
                "/usr/bin/tool\n"
                "Creating Directory: " +
                r + "/usr/share\n");
  EXPECT_EQ(modeOf(r + "/usr/bin/tool") & 07777, 04755u);
  EXPECT_EQ(readText(r + "/usr/bin/tool"), "#!/bin/sh\n");
  char target[64] = {};
  // readlink writes no terminating NUL. Reading at most 63 bytes into the zeroed 64-byte array
  // leaves one in place for the string comparison.
  ASSERT_GT(::readlink((r + "/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "../nowhere");
  EXPECT_FALSE(access((r + "/usr/pipe").c_str(), F_OK) == 0);
}

TEST(InstallBuildOutput, KeepsOnlyExistingFilesNamedExactly) {
  TempDir work, root;
  const std::string out = work / "output";
  makeTree(out + "/etc");
  for (const char* name : {"kept", "absent", "slashed", "overLink", "dangling"}) {
    writeText(out + "/etc/" + name, "new");
  }
  const std::string r = root.path();
  makeTree(r + "/etc");
  writeText(r + "/etc/kept", "old");
  // 0600 differs from the mode of the new file, so the later check shows that a kept file retains
  // its permissions as well as its content.
  ASSERT_EQ(::chmod((r + "/etc/kept").c_str(), 0600), 0);
  writeText(r + "/etc/slashed", "old");
  writeText(r + "/elsewhere", "target of a link");
  ASSERT_EQ(::symlink("../elsewhere", (r + "/etc/overLink").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (r + "/etc/dangling").c_str()), 0);

  // Of the four names, only etc/kept protects anything. etc/absent has no file in the root,
  // /etc/slashed differs from the relative path by its leading slash, and etc/dangling is a link
  // whose target does not exist. etc/overLink is deliberately not named, so its link must give way
  // to the new file.
  WalkRun run = install(out, r, {"etc/kept", "etc/absent", "/etc/slashed", "etc/dangling"});

  ASSERT_TRUE(run.files) << run.files.error().message();
  // A kept file still belongs to the package, so etc/kept is listed although it was not copied.
  EXPECT_EQ(*run.files, (std::vector<std::string>{"etc/", "etc/absent", "etc/dangling", "etc/kept",
                                                  "etc/overLink", "etc/slashed"}));
  EXPECT_NE(run.out.find("Skipping File: " + r +
                         "/etc/kept(File is configured to be kept during installs/updates)\n"),
            std::string::npos);
  EXPECT_EQ(readText(r + "/etc/kept"), "old");
  EXPECT_EQ(modeOf(r + "/etc/kept") & 07777, 0600u);
  EXPECT_EQ(readText(r + "/etc/absent"), "new");
  EXPECT_EQ(readText(r + "/etc/slashed"), "new");  // "/etc/slashed" never matches
  EXPECT_EQ(readText(r + "/etc/dangling"), "new");
  EXPECT_TRUE(S_ISREG(modeOf(r + "/etc/dangling")));
  EXPECT_TRUE(S_ISREG(modeOf(r + "/etc/overLink")));  // the link is replaced, not written through
  EXPECT_EQ(readText(r + "/elsewhere"), "target of a link");
}

TEST(InstallBuildOutput, RefusesAMissingOrEmptyOutput) {
  TempDir work, root;
  WalkRun missing = install(work / "output", root.path());
  ASSERT_FALSE(missing.files);
  // '/' binds tighter than '+', so the path is joined by TempDir before it is appended to the
  // message.
  EXPECT_EQ(missing.files.error().message(), "output directory not be found at " + work / "output");

  makeTree(work / "output");
  WalkRun empty = install(work / "output", root.path());
  ASSERT_FALSE(empty.files);
  EXPECT_EQ(empty.files.error().message(), "output directory is empty");

  // A regular file in place of the output directory gets the same error as an empty directory. The
  // empty progress text shows that the refusal comes before the "Copying all files..." line.
  writeText(work / "plain", "not a directory");
  WalkRun file = install(work / "plain", root.path());
  ASSERT_FALSE(file.files);
  EXPECT_EQ(file.files.error().message(), "output directory is empty");
  EXPECT_EQ(file.out, "");
}

TEST(InstallBuildOutput, StopsAtTheFirstFailingEntry) {
  TempDir work, root;
  const std::string out = work / "output";
  makeTree(out);
  ASSERT_EQ(::symlink("x", (out + "/a").c_str()), 0);
  writeText(out + "/b", "never reached");
  // "a" sorts before "b", so the blocked link is met first and the absence of b in the root proves
  // that the copy stopped there.
  makeTree(root / "a/full");  // a non-empty directory cannot make way for the link

  WalkRun run = install(out, root.path());
  ASSERT_FALSE(run.files);
  EXPECT_EQ(run.files.error().message(), "remove " + root / "a" + ": Directory not empty");
  EXPECT_FALSE(access((root / "b").c_str(), F_OK) == 0);
}

// The old file is replaced by a new inode renamed into place, never
// rewritten where it stands: a hard link to it keeps the old content, and no
// temporary name is left in the directory.
TEST(InstallBuildOutput, ReplacesExistingFilesWholeAndLeavesNoTemporaryNames) {
  TempDir work, root;
  const std::string out = work / "output";
  makeTree(out + "/lib");
  writeText(out + "/lib/libx.so", "new library");
  writeText(out + "/lib/was-dir", "new file");
  const std::string r = root.path();
  // An empty directory stands where the output has a file, in contrast to the non-empty one that
  // makes an install fail.
  makeTree(r + "/lib/was-dir");
  writeText(r + "/lib/libx.so", "old library");
  ASSERT_EQ(::link((r + "/lib/libx.so").c_str(), (r + "/old-copy").c_str()), 0);

  WalkRun run = install(out, r);

  ASSERT_TRUE(run.files) << run.files.error().message();
  EXPECT_EQ(readText(r + "/lib/libx.so"), "new library");
  EXPECT_EQ(readText(r + "/old-copy"), "old library");
  EXPECT_EQ(readText(r + "/lib/was-dir"), "new file") << "an empty directory makes way";
  auto names = listDir(r + "/lib");
  // If the listing fails, the empty fallback does not match the two expected names, so the test
  // fails instead of reading an error as a value.
  EXPECT_EQ(names.value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"libx.so", "was-dir"}));
}

// The files list holds one path a line; these names would come back as others.
TEST(InstallBuildOutput, RefusesEntryNamesWithLineBreaks) {
  struct Case {
    std::string name;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"evil\nname", "evil\\nname"}, {"a\nb", "a\\nb"}, {"trailing\r", "trailing\\r"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    TempDir work, root;
    const std::string out = work / "output";
    // Here the line break is in a directory name. The error shows that name with the break
    // escaped, which keeps the message itself on one line.
    makeTree(out + "/" + c.name);
    writeText(out + "/" + c.name + "/f", "x");
    WalkRun run = install(out, root.path());
    ASSERT_FALSE(run.files);
    EXPECT_EQ(run.files.error().message(), "output entry name contains a line break: " + c.shown);
    EXPECT_EQ(run.out, "Copying all files...\n");
    // The progress line has been printed by now, yet nothing was created in the root. The "?"
    // fallback keeps a failed listing from passing as an empty one.
    EXPECT_EQ(listDir(root.path()).value_or(std::vector<std::string>{"?"}),
              std::vector<std::string>{});
  }
  // The same refusal for a regular file at the top of the output, with a carriage return instead
  // of a newline.
  TempDir work, root;
  makeTree(work / "output");
  writeText(work / "output/file\r", "x");
  WalkRun run = install(work / "output", root.path());
  ASSERT_FALSE(run.files);
  EXPECT_EQ(run.files.error().message(), "output entry name contains a line break: file\\r");
}

// An output directory holding just a pipe is not empty, so it is no error: the pipe is passed over
// and the list comes back empty.
TEST(InstallBuildOutput, AnOutputOfOnlyAPipeListsNothing) {
  TempDir work, root;
  makeTree(work / "output");
  ASSERT_EQ(::mkfifo((work / "output/pipe").c_str(), 0644), 0);
  WalkRun run = install(work / "output", root.path());
  ASSERT_TRUE(run.files);
  EXPECT_TRUE(run.files->empty());
  EXPECT_EQ(run.out, "Copying all files...\n");
}

// The output's entries carry the modes and owners the build gave them; the
// root gets the modes by the rule of a package's members.
TEST(InstallBuildOutput, GivesDirectoriesTheirModesAndSetIdBitsOnlyToTheOwnerTheyGet) {
  TempDir work, into;
  const std::string out = work / "output";
  makeTree(out + "/tmp");
  makeTree(out + "/srv");
  ASSERT_EQ(::chmod((out + "/tmp").c_str(), 01777), 0);
  ASSERT_EQ(::chmod((out + "/srv").c_str(), 0700), 0);
  writeText(out + "/own", "x");
  ASSERT_EQ(::chmod((out + "/own").c_str(), 04755), 0);
  writeText(out + "/foreign", "x");
  // 06755 is set-user-ID and set-group-ID on top of 0755. Running as root, the test then gives the
  // file to 1000:42, an owner the installed copy is not expected to get.
  ASSERT_EQ(::chmod((out + "/foreign").c_str(), 06755), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((out + "/foreign").c_str(), 1000, 42), 0);
  }
  // chown drops set-ID bits; they are put back as the build would leave them.
  ASSERT_EQ(::chmod((out + "/foreign").c_str(), 06755), 0);

  // Under this mask a plain mkdir with 01777 would lose the group and other bits, so the exact
  // modes below show that they are set independently of it.
  const mode_t oldMask = ::umask(077);
  WalkRun run = install(out, into.path());
  ::umask(oldMask);
  ASSERT_TRUE(run.files) << run.files.error().message();
  EXPECT_EQ(modeOf(into / "tmp") & 07777, 01777u);
  EXPECT_EQ(modeOf(into / "srv") & 07777, 0700u);
  EXPECT_EQ(modeOf(into / "own") & 07777, 04755u);
  if (root) {
    // Both set-ID bits are gone, 06755 becoming 0755, while the file "own" keeps its 04755.
    EXPECT_EQ(modeOf(into / "foreign") & 07777, 0755u) << "set-ID bits of another owner kept";
  }
}

}  // namespace
}  // namespace jux
