/*
 * Checks which paths a package's file list removes from a root, in what order, and what is
 * reported for them. The table test builds a small tree from text lines, sweeps it and reads it
 * back in the same notation, so a case shows before, list and after side by side. Two more tests
 * cover entries that name the root or places above it, and a removal the kernel refuses. Each root
 * lies one level below a TempDir, which leaves room for a file beside it.
 */
#include "jux_utils/package_utils/root/sweep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using test::TempDir;

// Sweeps the list from the root, with what it reported.
std::pair<Status, std::string> sweep(const std::vector<std::string>& files,
                                     const std::string& rootDir) {
  Root root = Root::open(rootDir);
  RecordedProgress reported;
  // Must come before the sweep: the removal lines are compared through this recorder.
  root.reportTo(reported);
  Status swept = sweepPackageFiles(files, root, KeptObjects());
  return {std::move(swept), reported.text()};
}

// A tree is written as lines: "d path" (directory), "f path" (file) and
// "l path target" (symbolic link). Parents are made as needed.
void buildTree(const std::string& root, const std::vector<std::string>& tree) {
  for (const std::string& line : tree) {
    char kind = line[0];
    std::string rest = line.substr(2);
    // Stays empty except for links, whose text holds two fields: "bin/rel ../keep" gives the
    // target "../keep" and the path "bin/rel". The target is taken first, because the next step
    // cuts it off.
    std::string target;
    if (kind == 'l') {
      target = rest.substr(rest.find(' ') + 1);
      rest = rest.substr(0, rest.find(' '));
    }
    std::string path = joinPath(root, rest);
    // Only a "d" line makes its whole path. For "f a" the cut at the last slash leaves the root
    // itself, and for "f usr/share/doc/other" it leaves usr/share/doc, made with all its parents.
    test::makeTree(kind == 'd' ? path : path.substr(0, path.rfind('/')));
    if (kind == 'f') {
      test::writeText(path, "x");
    } else if (kind == 'l') {
      ASSERT_TRUE(makeSymlink(target, path)) << line;
    }
  }
}

// The tree below dir in the same notation, without following links.
void describeTree(const std::string& dir, const std::string& prefix,
                  std::vector<std::string>& out) {
  auto names = listDir(dir);
  ASSERT_TRUE(names) << names.error().message();
  for (const std::string& name : *names) {
    std::string path = dir + "/" + name;
    std::string rel = prefix + name;
    // The entry itself is looked at, not what it points to: a link to a directory is listed as a
    // link and never entered, so loops of links cannot make the recursion endless.
    auto st = lstatPath(path);
    ASSERT_TRUE(st);
    if (S_ISLNK(st->st_mode)) {
      out.push_back("l " + rel + " " + readLink(path).value_or("?"));
    } else if (S_ISDIR(st->st_mode)) {
      out.push_back("d " + rel);
      // A directory's line comes before those of its contents, and the prefix grows by "usr/",
      // then "usr/share/", so that paths stay relative to the root.
      describeTree(path, rel + "/", out);
    } else {
      out.push_back("f " + rel);
    }
  }
}

// Wraps the recursion because googletest's ASSERT macros need a function returning void, which is
// why describeTree fills a parameter instead.
std::vector<std::string> treeOf(const std::string& root) {
  std::vector<std::string> out;
  describeTree(root, "", out);
  return out;
}

struct SweepCase {
  const char* name;
  std::vector<std::string> tree;
  // Order and trailing slashes both matter. "link/" records a directory, so a link found there
  // stays, while "link" names the link itself, which is removed.
  std::vector<std::string> files;
  // Compared element by element, so entries stand in the order treeOf gives them: by name, each
  // directory directly followed by what it holds.
  std::vector<std::string> remaining;
  std::string output;  // "R" stands for the root
  std::string error;   // empty: success; "R" stands for the root
};

// Only an R followed by a slash is replaced, so the one in "Removing" is left alone. The search
// goes on after the inserted path, which keeps a root whose own name contains "R/" from being
// expanded again.
std::string withRoot(std::string text, const std::string& root) {
  for (size_t at = 0; (at = text.find("R/", at)) != std::string::npos; at += root.size()) {
    text.replace(at, 1, root);
  }
  return text;
}

TEST(SweepPackageFiles, RemovesWhatTheListOwns) {
  // Directories and links differ in when they go. In the ascending case pkg/ is met while README
  // is still there and stays behind, empty, after README goes. A link listed before its target is
  // put off instead: lib/libx.so goes after lib/libx.so.1. Links still resolving at the end go
  // from the last entry back, and a directory held only by such links follows them, as d/ does
  // after d/l.
  const SweepCase cases[] = {
      {"empty list does nothing", {"f a"}, {}, {"f a"}, "", ""},
      {"missing paths and repeated entries are skipped",
       {"f a", "f b"},
       {"a", "missing/x", "a"},
       {"f b"},
       "Removing: R/a\n",
       ""},
      {"descending order removes the emptied directory only",
       {"f usr/share/doc/pkg/README", "f usr/share/doc/other"},
       {"usr/share/doc/pkg/README", "usr/share/doc/pkg/", "usr/share/doc/"},
       {"d usr", "d usr/share", "d usr/share/doc", "f usr/share/doc/other"},
       "Removing: R/usr/share/doc/pkg/README\nRemoving: R/usr/share/doc/pkg\n",
       ""},
      {"ascending order reaches directories while still full",
       {"f usr/share/doc/pkg/README", "f usr/share/doc/other"},
       {"usr/share/doc/", "usr/share/doc/pkg/", "usr/share/doc/pkg/README"},
       {"d usr", "d usr/share", "d usr/share/doc", "f usr/share/doc/other", "d usr/share/doc/pkg"},
       "Removing: R/usr/share/doc/pkg/README\n",
       ""},
      {"link waits until its listed target is gone",
       {"f lib/libx.so.1", "l lib/libx.so libx.so.1"},
       {"lib/libx.so", "lib/libx.so.1"},
       {"d lib"},
       "Removing: R/lib/libx.so.1\nRemoving: R/lib/libx.so\n",
       ""},
      {"the package's links go whatever they point at, last first",
       {"f keep", "l bin/rel ../keep", "l bin/abs /keep", "l bin/host /etc/passwd",
        "l bin/climb ../../../../../../../../keep"},
       {"bin/rel", "bin/host", "bin/climb", "bin/abs"},
       {"d bin", "f keep"},
       "Removing: R/bin/abs\nRemoving: R/bin/climb\nRemoving: R/bin/host\nRemoving: R/bin/rel\n",
       ""},
      {"link to a directory is not descended",
       {"f data/x", "l link data"},
       {"link/"},
       {"d data", "f data/x", "l link data"},
       "",
       ""},
      {"a listed link to a directory goes, what it pointed at stays",
       {"f data/x", "l link data"},
       {"link"},
       {"d data", "f data/x"},
       "Removing: R/link\n",
       ""},
      {"chain of links to nothing goes from the last entry back",
       {"l a b", "l b missing"},
       {"a", "b"},
       {},
       "Removing: R/b\nRemoving: R/a\n",
       ""},
      {"a loop of links goes like any link",
       {"l a b", "l b a"},
       {"a", "b"},
       {},
       "Removing: R/b\nRemoving: R/a\n",
       ""},
      // Someone else's now, or the admin's (sbin -> usr/sbin): never removed.
      {"directory that became a file stays",
       {"f etc/conf"},
       {"etc/conf/"},
       {"d etc", "f etc/conf"},
       "",
       ""},
      {"recorded directory that became a link stays",
       {"d data", "l lib data", "l gone missing"},
       {"lib/", "gone/"},
       {"d data", "l gone missing", "l lib data"},
       "",
       ""},
      {"directories recorded without a slash go when empty",
       {"d empty", "f full/x"},
       {"empty", "full"},
       {"d full", "f full/x"},
       "Removing: R/empty\n",
       ""},
      {"entries of different directories in turn",
       {"f a/x", "f b/y", "f a/z", "f a/sub/w"},
       {"a/x", "b/y", "a/z", "a/sub/w", "a/sub/", "b/", "a/"},
       {},
       "Removing: R/a/x\nRemoving: R/b/y\nRemoving: R/a/z\nRemoving: R/a/sub/w\n"
       "Removing: R/a/sub\nRemoving: R/b\nRemoving: R/a\n",
       ""},
      {"a directory that held only links goes once they dangle",
       {"f bin/tool", "l bin/t tool", "l bin/u t"},
       {"bin/u", "bin/tool", "bin/t", "bin/"},
       {},
       "Removing: R/bin/tool\nRemoving: R/bin/t\nRemoving: R/bin/u\nRemoving: R/bin\n",
       ""},
      {"a directory the package's own link kept goes after it",
       {"f keep", "f d/x", "l d/l ../keep"},
       {"d/x", "d/l", "d/"},
       {"f keep"},
       "Removing: R/d/x\nRemoving: R/d/l\nRemoving: R/d\n",
       ""},
      // Nothing of the package can stand there: the rest is still swept.
      {"a path whose directory is a file, a dangling link or a loop names nothing",
       {"f f", "f g", "l dangling missing", "l loop1 loop2", "l loop2 loop1"},
       {"loop1/x", "g", "f/x", "dangling/x/", "dangling/x"},
       {"l dangling missing", "f f", "l loop1 loop2", "l loop2 loop1"},
       "Removing: R/g\n",
       ""},
  };
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so nothing left by one case shows up in the next.
    TempDir dir;
    const std::string root = dir / "root";
    test::makeTree(root);
    buildTree(root, c.tree);

    auto [swept, output] = sweep(c.files, root);

    // Compared as one text, which checks the order of removals as well as their set.
    EXPECT_EQ(output, withRoot(c.output, root));
    EXPECT_EQ(treeOf(root), c.remaining);
    if (c.error.empty()) {
      EXPECT_TRUE(swept) << swept.error().message();
    } else {
      ASSERT_FALSE(swept);
      EXPECT_EQ(swept.error().message(), withRoot(c.error, root));
    }
  }
}

TEST(SweepPackageFiles, NeverLeavesTheRoot) {
  TempDir dir;
  const std::string root = dir / "root";
  test::makeTree(root);
  // Stands where "../outside" would lead if it were resolved from the root without confinement.
  test::writeText(dir / "outside", "x");

  // An empty line in a files list joins to the (here empty) root itself.
  auto [swept, output] = sweep({"../outside", "/../outside", "", "./"}, root);
  // Such entries are passed over: they give neither a line nor an error.
  EXPECT_EQ(output, "");
  EXPECT_TRUE(swept);
  EXPECT_TRUE(pathExists(dir / "outside"));
  EXPECT_TRUE(pathExists(root));
}

// Sets or clears the immutable attribute, which even the superuser cannot
// remove past; false when the file system has no such attribute.
bool setImmutable(const std::string& path, bool on) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  // The present flags are read first so that the change touches one bit and keeps the file's other
  // attributes. Setting the flag also needs a privilege, so false can equally mean that the caller
  // lacks it.
  if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
    return false;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

TEST(SweepPackageFiles, FailedRemovalKeepsItsLineAndStops) {
  TempDir dir;
  const std::string root = dir / "root";
  test::makeTree(root);
  test::writeText(root + "/stuck", "x");
  test::writeText(root + "/later", "x");
  if (!setImmutable(root + "/stuck", true))
    GTEST_SKIP() << "no immutable attribute here";

  // The refused entry comes first, so "later" still being there shows that the sweep ended at the
  // error.
  auto [swept, output] = sweep({"stuck", "later"}, root);
  // Cleared before any assertion can leave the test, since an immutable file would also defeat the
  // removal of the temporary directory.
  setImmutable(root + "/stuck", false);

  EXPECT_EQ(output, "Removing: " + root + "/stuck\n");
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().message(), "remove " + root + "/stuck: Operation not permitted");
  EXPECT_TRUE(pathExists(root + "/later"));

  // The same for an empty directory: its line too comes before the refusal.
  test::makeTree(root + "/stuckdir");
  // Asserted rather than skipped: the attribute has already worked on this file system a moment
  // ago.
  ASSERT_TRUE(setImmutable(root + "/stuckdir", true));
  // Assigns to the names bound by the first sweep; "later" is still in place from then and serves
  // again.
  std::tie(swept, output) = sweep({"stuckdir/", "later"}, root);
  setImmutable(root + "/stuckdir", false);

  EXPECT_EQ(output, "Removing: " + root + "/stuckdir\n");
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().message(), "remove " + root + "/stuckdir: Operation not permitted");
  EXPECT_TRUE(pathExists(root + "/later"));
}

}  // namespace
}  // namespace jux
