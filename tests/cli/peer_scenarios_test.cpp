// Scenarios other package managers keep in their test suites (pacman's
// pactest, xbps's shell tests, apk-tools' user tests), retold in jux's terms:
// jux has no file-conflict checks, so where a peer refuses a transaction jux
// lays the package down; what must hold all the same is that nothing is lost
// that a record still lists, nothing is left of a removed package that
// nothing keeps, and nothing outside the root is touched.
//
// Each row runs its steps against a fresh root in a watched directory. After
// every step the directory around the root is unchanged and every path a
// record lists exists, looked up as a chroot into the root would; after
// every removal nothing of the package is left that nothing keeps.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "jux_utils/sys/fs.h"
#include "support/cli_runner.h"
#include "support/package_builder.h"
#include "support/root_invariants.h"
#include "support/superuser.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace jux {
namespace {

using test::D;
using test::F;
using test::L;
using test::Member;

using test::CliResult;
using test::describeInRoot;
using test::makeTree;
using test::PackageBuilder;
using test::writeText;
using Names = std::vector<std::string>;

// A payload member, named below files/.

class Scenario {
 public:
  // The baseline is taken last, once outside/bash exists. Taken earlier, it would lack that file
  // and each later check would report a change.
  Scenario() {
    makeTree(root);
    makeTree(outside);
    writeText(outside + "/bash", "the host's shell\n");
    outsideBefore_ = outsideState();
  }

  // Installs the package; a failure must name errorNames, in its error or
  // (a conflict) on standard output.
  void install(const std::string& name, const std::string& version,
               const std::vector<Member>& members, int status = 0,
               const std::string& errorNames = "", bool force = false) {
    // The trace names the step in a failure message, since the rows share these few methods and
    // the line number alone does not tell which step failed.
    SCOPED_TRACE("install " + name + " " + version);
    PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText({.name = name, .version = version}));
    test::addMembers(b, members);
    // The counter gives each build its own file, also when a step installs the same name and
    // version again, as installOver() does.
    const std::string path = packages / (name + "-" + std::to_string(++count_) + ".jux");
    b.write(path);
    CliResult got = force ? test::runJux({"install", "-y", "-f", "-R", root, path})
                          : test::runJux({"install", "-y", "-R", root, path});
    // An unexpected status is reported but does not end the row, so the invariants below are still
    // checked.
    EXPECT_EQ(got.status, status) << got.out << got.err;
    if (!errorNames.empty()) {
      EXPECT_NE((got.out + got.err).find(errorNames), std::string::npos) << got.out << got.err;
    }
    // Runs after expected failures too: a refused installation must leave the records and the
    // surroundings just as consistent as a successful one.
    expectInvariants();
  }

  // A package whose files another package owns is refused with the root
  // as it was; -f installs it over them.
  void installOver(const std::string& name, const std::string& version,
                   const std::vector<Member>& members) {
    // Taken before the refused attempt, so that the comparison covers the whole root, the database
    // included, and not only the contested path.
    const test::Snapshot before = test::snapshotOf(root);
    install(name, version, members, 1);
    EXPECT_EQ(test::differences(before, test::snapshotOf(root)), "");
    // The same members go in again with -f, so the conflict alone explains the refusal above.
    install(name, version, members, 0, "", true);
  }

  void remove(const std::string& name) {
    SCOPED_TRACE("remove " + name);
    // Has to be read before the removal, which deletes the record. Afterwards nothing would tell
    // which paths to look for.
    const Names files = test::recordedFiles(root, name).value_or(Names{});
    CliResult got = test::runJux({"remove", "-y", "-R", root, name});
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_EQ(describeInRoot(root, "var/lib/jux/installed/" + name), "absent");
    // A path that something else still keeps, such as another package's record, does not count as
    // left over.
    EXPECT_EQ(test::leftoversOf(root, files), Names{}) << "left of " << name;
    expectInvariants();
  }

  // What stands at the path, in describeInRoot's words.
  void expect(const std::string& rel, const std::string& described) {
    EXPECT_EQ(describeInRoot(root, rel), described) << rel;
  }

  // Reads the version out of the info file's description, which is "file " followed by the
  // content. A package without a record gives "?", so a comparison with a version fails instead of
  // crashing.
  std::string recordedVersion(const std::string& name) {
    const std::string info = describeInRoot(root, "var/lib/jux/installed/" + name + "/info");
    // The newline in front makes sure the word starts a line and is not part of another field's
    // value.
    const size_t at = info.find("\nversion: ");
    if (at == std::string::npos)
      return "?";
    // Ten is the length of "\nversion: ", so start is the first character of the value. For
    // "\nversion: 1.0\n" the result is "1.0". If no newline followed, substr would take the rest
    // of the text.
    const size_t start = at + 10;
    return info.substr(start, info.find('\n', start) - start);
  }

  // The packages `jux file` names for the path.
  std::string owners(const std::string& rel) {
    // Returns the command's whole output, so a caller that compares it also checks that no further
    // package is named.
    return test::runJux({"file", "-R", root, root + "/" + rel}).out;
  }

  // This and the helpers below change the root directly, without jux. What they create is in no
  // record, which is how a row sets up things an administrator or user made.
  std::string in(const std::string& rel) const { return root + "/" + rel; }
  void mkdir(const std::string& rel) { makeTree(in(rel)); }
  void write(const std::string& rel, const std::string& content) { writeText(in(rel), content); }
  // The link's own path comes first and the target second, the other way round from makeSymlink.
  // The target is stored as given and need not exist.
  void link(const std::string& rel, const std::string& target) {
    EXPECT_TRUE(makeSymlink(target, in(rel))) << rel;
  }
  void erase(const std::string& rel) { EXPECT_TRUE(removePath(in(rel))) << rel; }

  // Has to come before root and outside, which are built from it.
  test::TempDir watched;   // the root and what lies beside it
  // Kept in a directory of its own: a package file written beside the root would show up as a
  // change outside it.
  test::TempDir packages;  // package files
  const std::string root = watched / "root";
  const std::string outside = watched / "outside";

 private:
  // Describes the watched directory with the root left out, since the root is meant to change.
  std::string outsideState() const { return test::describeTree(watched.path(), root); }

  // Holds after each install and removal. The helpers that edit the root directly do not call it,
  // so a row may break a record for a moment, as long as the next install or removal puts it
  // right.
  void expectInvariants() {
    EXPECT_EQ(outsideState(), outsideBefore_) << "something outside the root changed";
    EXPECT_EQ(test::listedButMissing(root), Names{}) << "the database lists what is not there";
  }

  std::string outsideBefore_;
  int count_ = 0;
};

// pacman symlink010, symlink011, symlink012: an upgrade ships a link where an
// unowned link stands (pointing at the package's file, dangling, or at
// another file). The link is replaced, never written through.
void unownedLinkAtAShippedPath(Scenario& s, const std::string& unownedTarget) {
  // The links are made by hand before the first installation, and version 1.0 does not ship
  // myprogsuffix, so no record lists the link when 2.0 arrives with its own.
  s.mkdir("usr/bin");
  s.write("usr/bin/otherprog", "other");
  s.link("usr/bin/myprogsuffix", unownedTarget);
  s.install("dummy", "1.0", {D("usr/"), D("usr/bin/"), F("usr/bin/myprog", "v1")});
  s.install(
      "dummy", "2.0",
      {D("usr/"), D("usr/bin/"), F("usr/bin/myprog", "v2"), L("usr/bin/myprogsuffix", "myprog")});
  s.expect("usr/bin/myprog", "file v2");
  s.expect("usr/bin/myprogsuffix", "link myprog");
  // With the target "otherprog" this is the telling check: opening the old link for writing would
  // have changed this file.
  s.expect("usr/bin/otherprog", "file other");
  s.remove("dummy");
  s.expect("usr/bin/myprog", "absent");
  // Version 2.0 lists the link, so it goes with the package although something else had first put
  // a link there.
  s.expect("usr/bin/myprogsuffix", "absent");
  s.expect("usr/bin/otherprog", "file other");
}

using PeerScenarios = test::SuperuserTest;

TEST_F(PeerScenarios, NothingListedIsLostNothingRemovedIsLeftNothingOutsideIsTouched) {
  struct Row {
    const char* source;
    std::function<void(Scenario&)> steps;
  };
  const std::vector<Row> rows = {
      {"pacman symlink001: a file through a package's directory link lands in its target",
       [](Scenario& s) {
         s.install("dummy", "1.0", {D("dir/"), D("dir/realdir/"), L("dir/symdir", "realdir")});
         // The package ships no directory entries and relies on dummy's link, so the path it
         // records runs through something it does not own.
         s.install("pkg1", "1.0", {F("dir/symdir/tmp", "pkg1")});
         s.expect("dir/symdir", "link realdir");
         s.expect("dir/realdir/tmp", "file pkg1");
         // Only the file goes. The link and the directory behind it are listed by dummy, and pkg1
         // merely passed through them.
         s.remove("pkg1");
         s.expect("dir/realdir/tmp", "absent");
         s.expect("dir/symdir", "link realdir");
         s.expect("dir/realdir", "dir");
         s.remove("dummy");
         s.expect("dir", "absent");
       }},
      {"pacman symlink002: a removed package's dangling link goes, another's stays",
       [](Scenario& s) {
         s.install("dummy", "1.0",
                   {D("etc/"), L("etc/brokenlink", "nonexistent"), F("etc/exists", "1")});
         s.install("dummy3", "1.0",
                   {D("etc/"), L("etc/brokenlink3", "nonexistent3"), F("etc/exists3", "3")});
         // etc/ is listed by both packages and has to outlast the first. The links have no
         // targets, so a check that followed them would take them for missing.
         s.remove("dummy");
         s.expect("etc/brokenlink", "absent");
         s.expect("etc/exists", "absent");
         s.expect("etc/brokenlink3", "link nonexistent3");
         s.expect("etc/exists3", "file 3");
       }},
      {"pacman symlink010: an unowned link to the package's file is replaced",
       [](Scenario& s) { unownedLinkAtAShippedPath(s, "myprog"); }},
      {"pacman symlink011: an unowned dangling link is replaced",
       [](Scenario& s) { unownedLinkAtAShippedPath(s, "broken"); }},
      {"pacman symlink012: an unowned link to another file is replaced, not written through",
       [](Scenario& s) { unownedLinkAtAShippedPath(s, "otherprog"); }},
      {"pacman symlink020: lib/bar through lib -> usr/lib is refused while another package "
       "lists usr/lib/bar; once forced, it outlives its removal",
       [](Scenario& s) {
         s.install("pkg1", "1.0",
                   {D("usr/"), D("usr/lib/"), F("usr/lib/foo", "pkg1"), L("lib", "usr/lib/")});
         s.install("pkg2", "1.0", {D("usr/"), D("usr/lib/"), F("usr/lib/bar", "pkg2")});
         // With lib pointing at usr/lib/, lib/bar is the same file as the usr/lib/bar that pkg2
         // lists. The conflict shows only when the path is resolved, not when the names are
         // compared.
         s.installOver("pkg1", "2.0", {D("lib/"), F("lib/bar", "pkg1 v2")});
         // Version 2.0 lists lib/ as a directory and no longer ships the link. The link leads to a
         // directory, so it fulfils the entry and must be neither replaced nor swept.
         s.expect("lib", "link usr/lib/");
         // Only version 1.0 listed this file, so the upgrade sweeps it.
         s.expect("usr/lib/foo", "absent");
         s.remove("pkg1");
         s.expect("lib", "link usr/lib/");
         // Asks only for existence, because the forced installation put pkg1's content there while
         // pkg2 still lists the path.
         EXPECT_TRUE(test::existsInRoot(s.root, "usr/lib/bar"));
         // Now the last record that lists the file is gone, so the file has to go too.
         s.remove("pkg2");
         s.expect("usr/lib/bar", "absent");
       }},
      {"pacman symlink021: a header reached through a leftover directory link outlives the "
       "other package's removal",
       [](Scenario& s) {
         s.install("pkg1", "1.0",
                   {D("usr/"), D("usr/include/"), D("usr/include/foo/"),
                    L("usr/include/bar", "foo"), F("usr/include/foo/header.h", "pkg1")});
         s.install("pkg1", "2.0",
                   {D("usr/"), D("usr/include/"), D("usr/include/foo/"),
                    F("usr/include/foo/header.h", "pkg1 v2")});
         // Must succeed without -f, so this header may not count as the one pkg1 lists under foo/.
         // Version 2.0 of pkg1 no longer ships the bar link that joined the two paths.
         s.install("pkg2", "1.0",
                   {D("usr/"), D("usr/include/"), D("usr/include/bar/"),
                    F("usr/include/bar/header.h", "pkg2")});
         s.remove("pkg2");
         EXPECT_TRUE(test::existsInRoot(s.root, "usr/include/foo/header.h"));
         s.expect("usr/include/foo", "dir");
       }},
      {"pacman fileconflict001: a file through another package's link is that package's file: "
       "refused, and once forced, removing it keeps the file a third package lists",
       [](Scenario& s) {
         s.install("dummy", "1.0",
                   {D("dir/"), D("dir/realdir/"), F("dir/realdir/realfile", "dummy"),
                    L("dir/symdir", "realdir")});
         s.install("pkg1", "1.0", {D("dir/"), D("dir/realdir/"), F("dir/realdir/file", "pkg1")});
         // dir/symdir/file resolves to dir/realdir/file, which pkg1 lists. The owner of the link,
         // dummy, does not list that file, so the owner has to be found by the resolved path.
         s.installOver("pkg2", "1.0", {D("dir/"), D("dir/symdir/"), F("dir/symdir/file", "pkg2")});
         s.remove("pkg2");
         // pkg1 still lists the file under its real path, so removing pkg2 may not delete it
         // through the link.
         EXPECT_TRUE(test::existsInRoot(s.root, "dir/realdir/file"));
         s.expect("dir/realdir/realfile", "file dummy");
         s.expect("dir/symdir", "link realdir");
       }},
      {"pacman fileconflict002: a file through another package's link is refused; once forced, "
       "removing the package whose link it passes through keeps the link and the files",
       [](Scenario& s) {
         s.install("pkg1", "1.0",
                   {D("dir/"), D("dir/realdir/"), F("dir/realdir/file", "pkg1"),
                    L("dir/symdir", "realdir")});
         s.installOver("pkg2", "1.0", {D("dir/"), D("dir/symdir/"), F("dir/symdir/file", "pkg2")});
         // pkg1 owns both the link and the file, yet pkg2's entries dir/symdir/ and
         // dir/symdir/file lead through them. Deleting either would leave pkg2's record listing
         // something that is not there.
         s.remove("pkg1");
         s.expect("dir/symdir", "link realdir");
         EXPECT_TRUE(test::existsInRoot(s.root, "dir/symdir/file"));
       }},
      {"pacman fileconflict007: the upgrade's file through the package's own link is not swept "
       "under its old spelling",
       [](Scenario& s) {
         s.install("pkg", "1.0",
                   {D("dir/"), D("dir/realdir/"), L("dir/symdir", "realdir"),
                    F("dir/realdir/file", "v1")});
         // The one entry of 2.0 is the file that 1.0 called dir/realdir/file. That old name is
         // missing from the new list, but sweeping it would delete the file just installed, and
         // sweeping the link would cut the path to it.
         s.install("pkg", "2.0", {F("dir/symdir/file", "v2")});
         s.expect("dir/symdir", "link realdir");
         s.expect("dir/realdir/file", "file v2");
         // The row ends on remove()'s own checks: the file, recorded under its path through the
         // link, must not be left behind.
         s.remove("pkg");
       }},
      {"pacman fileconflict013: lib/libfoo.so moved to usr/lib/libfoo.so under lib -> usr/lib",
       [](Scenario& s) {
         s.install("filesystem", "1.0", {D("usr/"), D("usr/lib/"), L("lib", "usr/lib/")});
         s.install("pkg1", "1.0", {F("lib/libfoo.so", "v1")});
         // Both spellings mean one file because lib leads to usr/lib. It is the package's own file
         // under a new name, so no -f is needed, and the sweep of lib/libfoo.so must spare it.
         s.install("pkg1", "2.0", {F("usr/lib/libfoo.so", "v2")});
         s.expect("usr/lib/libfoo.so", "file v2");
         s.remove("pkg1");
         s.expect("usr/lib/libfoo.so", "absent");
         s.expect("lib", "link usr/lib/");
       }},
      {"pacman fileconflict016: usr/lib/foo is refused while another package lists lib/foo under "
       "lib -> usr/lib; once forced, removing the other keeps it",
       [](Scenario& s) {
         s.install("filesystem", "1.0", {D("usr/"), D("usr/lib/"), L("lib", "usr/lib/")});
         s.install("pkg1", "1.0", {D("lib/"), F("lib/foo", "pkg1")});
         s.installOver("pkg2", "1.0", {D("usr/"), D("usr/lib/"), F("usr/lib/foo", "pkg2")});
         // Here the package that spells the path through the link goes first. pkg2 lists the same
         // file by its real path, which has to be enough to keep it.
         s.remove("pkg1");
         EXPECT_TRUE(test::existsInRoot(s.root, "usr/lib/foo"));
         s.expect("lib", "link usr/lib/");
       }},
      {"pacman fileconflict017: usr/lib/foo/bar is refused while another package lists "
       "lib/foo/bar; once forced, removing its real-path owner keeps what the other reaches",
       [](Scenario& s) {
         s.install("filesystem", "1.0", {D("usr/"), D("usr/lib/"), L("lib", "usr/lib/")});
         s.install("pkg1", "1.0", {D("lib/"), D("lib/foo/"), F("lib/foo/bar", "pkg1")});
         s.installOver("pkg2", "1.0",
                       {D("usr/"), D("usr/lib/"), D("usr/lib/foo/"), F("usr/lib/foo/bar", "pkg2")});
         // The opposite direction: the real path's entries go, while pkg1 still reaches the
         // directory as lib/foo/ and the file as lib/foo/bar. Both must stay.
         s.remove("pkg2");
         s.expect("usr/lib/foo", "dir");
         EXPECT_TRUE(test::existsInRoot(s.root, "lib/foo/bar"));
       }},
      {"pacman fileconflict025: under the administrator's lib -> usr/lib, lib/file is refused "
       "while another package lists usr/lib/file; once forced, removing that one keeps it",
       [](Scenario& s) {
         // The link is made by hand, so no package lists it as a link and none may take it away.
         s.mkdir("usr/lib");
         s.link("lib", "usr/lib/");
         s.install("foo", "1.0", {D("usr/"), D("usr/lib/"), F("usr/lib/file", "foo")});
         s.installOver("bar", "1.0", {D("lib/"), F("lib/file", "bar")});
         s.remove("foo");
         EXPECT_TRUE(test::existsInRoot(s.root, "lib/file"));
         // bar is the last package that lists the file, so the file goes. Its entry lib/ names a
         // directory, and what stands there is the administrator's link, which stays.
         s.remove("bar");
         s.expect("usr/lib/file", "absent");
         s.expect("lib", "link usr/lib/");
       }},
      {"pacman fileconflict020: a new directory where another package's file stands is refused "
       "and the file survives",
       [](Scenario& s) {
         s.install("pkg1", "1.0", {D("usr/"), D("usr/bin/"), F("usr/bin/foo", "pkg1")});
         s.install("pkg2", "1.0", {D("usr/")});
         // usr/bin/foo/ is wanted as a directory where pkg1's file stands. The output has to name
         // the path, so that the user can tell what is in the way.
         s.install("pkg2", "2.0", {D("usr/"), D("usr/bin/"), D("usr/bin/foo/")}, 1, "usr/bin/foo");
         // The failed upgrade leaves the old record in force, so pkg2 can still be removed as 1.0
         // afterwards.
         EXPECT_EQ(s.recordedVersion("pkg2"), "1.0");
         s.expect("usr/bin/foo", "file pkg1");
         s.remove("pkg2");
         s.expect("usr/bin/foo", "file pkg1");
       }},
      {"pacman fileconflict010: a file where another package lists a directory is refused; once "
       "forced, it survives the other package",
       [](Scenario& s) {
         s.install("pkg1", "1.0", {D("dir/")});
         s.install("pkg2", "1.0", {D("dir/")});
         // The directory is empty, so once forced the file can take its place, although pkg2 still
         // lists dir/.
         s.installOver("pkg1", "2.0", {F("dir", "pkg1 v2")});
         // pkg2's entry dir/ now meets a file that belongs to pkg1. Removing whatever stands at
         // the recorded path would delete it.
         s.remove("pkg2");
         s.expect("dir", "file pkg1 v2");
         s.remove("pkg1");
         s.expect("dir", "absent");
       }},
      {"pacman fileconflict032: a file where the old version's directory still holds a link "
       "fails, and the link's target is untouched",
       [](Scenario& s) {
         s.mkdir("baz");
         s.write("baz/quux", "user");
         s.install("foo", "1.0", {D("foo/"), L("foo/bar", "../baz/")});
         // The old directory is not empty, because the link foo/bar is still in it, so the file
         // foo cannot take its place.
         s.install("foo", "2.0", {F("foo", "v2")}, 1, "foo");
         EXPECT_EQ(s.recordedVersion("foo"), "1.0");
         s.expect("foo/bar", "link ../baz/");
         // Clearing the old directory by following its links would have reached this file of the
         // user's.
         s.expect("baz/quux", "file user");
       }},
      {"pacman fileconflict003: a link where another package's directory stands fails, and the "
       "directory keeps its file",
       [](Scenario& s) {
         s.install("pkg1", "1.0", {D("test/"), F("test/file", "pkg1")});
         // test/ holds pkg1's file, so the link cannot replace it. The failure concerns one
         // member, but the package as a whole must not be recorded.
         s.install("pkg2", "1.0", {D("test2/"), F("test2/file2", "pkg2"), L("test", "test2")}, 1,
                   "test");
         s.expect("test", "dir");
         s.expect("test/file", "file pkg1");
         // A failed first installation leaves no record, not even an empty one, for pkg2.
         EXPECT_EQ(test::recordNames(s.root), Names{"pkg1"});
       }},
      {"pacman remove-directory-replaced-with-symlink: a recorded directory now a link to var/ "
       "stays, and so does var/",
       [](Scenario& s) {
         s.mkdir("var");
         s.link("srv", "var/");
         // The link srv leads to a directory and so fulfils the entry srv/. The removal must then
         // delete neither the link, which the package did not ship, nor var/ behind it.
         s.install("pkg1", "1.0", {D("srv/")});
         s.remove("pkg1");
         s.expect("srv", "link var/");
         s.expect("var", "dir");
       }},
      {"xbps remove keep_base_symlinks: the root's base links stay; those the package shipped, a "
       "climbing var/run -> ../../run included, go with it and leave what they pointed at",
       [](Scenario& s) {
         for (const char* dir : {"usr/bin", "usr/lib", "run", "var"})
           s.mkdir(dir);
         s.write("usr/lib/ld.so", "the system's loader");
         // These links exist before the package does. It ships three of them as links of its own
         // and meets bin only as the directory entry bin/, which decides later which ones go.
         s.link("bin", "usr/bin");
         s.link("lib", "usr/lib");
         s.link("usr/lib32", "lib");
         s.link("usr/lib64", "lib");
         // Followed on the host, root/var/run leads two levels up from var/ and ends at run beside
         // the root. A chroot stops at its top, so there the same link means the root's own run/.
         s.link("var/run", "../../run");
         s.install(
             "foo", "1.0",
             {D("usr/"), D("usr/bin/"), F("usr/bin/foo", "foo"), D("bin/"), D("usr/lib/"),
              D("var/"), L("usr/lib32", "lib"), L("usr/lib64", "lib"), L("var/run", "../../run")});
         // The three shipped links must be deleted themselves, never through their targets:
         // usr/lib32 leads to usr/lib, where the loader is.
         s.remove("foo");
         s.expect("bin", "link usr/bin");
         s.expect("lib", "link usr/lib");
         s.expect("usr/lib32", "absent");
         s.expect("usr/lib64", "absent");
         s.expect("var/run", "absent");
         s.expect("usr/lib/ld.so", "file the system's loader");
         // The target of var/run inside the root, which must still stand once the link is gone.
         s.expect("run", "dir");
       }},
      {"xbps remove remove_symlinks_from_root: a link to an absolute path the root lacks "
       "dangles and goes, whatever the host has there",
       [](Scenario& s) {
         // The target is a real file on the host, made by Scenario's constructor, but seen from
         // inside the root it does not exist. Had the removal followed the link, the check of the
         // surroundings would report it.
         s.install("A", "1.0", {D("bin/"), L("bin/sh", s.outside + "/bash")});
         s.remove("A");
         s.expect("bin", "absent");
       }},
      {"xbps obsoletefiles reinstall_obsoletes: a downgrade sweeps the files it lacks",
       [](Scenario& s) {
         s.install("A", "1.1",
                   {D("usr/"), D("usr/bin/"), F("usr/bin/foo", "foo"), F("usr/bin/blah", "b")});
         // The older version counts like any other replacement: what 1.1 listed and 1.0 does not
         // is obsolete. usr/bin/ is emptied by that and goes as well.
         s.install("A", "1.0", {D("usr/"), D("usr/sbin/"), F("usr/sbin/baz", "baz")});
         s.expect("usr/bin", "absent");
         s.expect("usr/sbin/baz", "file baz");
       }},
      {"xbps obsoletefiles reinstall_keep_directories: a directory both versions list is the "
       "same directory afterwards",
       [](Scenario& s) {
         s.install("A", "1.1",
                   {D("usr/"), D("usr/bin/"), F("usr/bin/foo", "foo"), F("usr/bin/blah", "b")});
         // Every file in the directory changes with this step, so it would be empty for a moment
         // if the old files went before the new one came.
         const auto before = test::lstatInRoot(s.root, "usr/bin");
         s.install("A", "1.0", {D("usr/"), D("usr/bin/"), F("usr/bin/baz", "baz")});
         const auto after = test::lstatInRoot(s.root, "usr/bin");
         // Returns from this row's function if either lookup failed, before the values are read.
         // The remaining rows still run.
         ASSERT_TRUE(before && after);
         // A different inode number would mean the directory had been deleted and made anew, which
         // would lose its owner, mode and any attributes set on it.
         EXPECT_EQ(before->st_ino, after->st_ino);
         s.expect("usr/bin/foo", "absent");
       }},
      {"xbps obsoletefiles files_move_from_dependency: a file moving to another package needs -f; "
       "then it stays when its old owner drops it, and is the new owner's",
       [](Scenario& s) {
         s.install("A", "1.0",
                   {D("usr/"), D("usr/bin/"), F("usr/bin/foo", "A"), D("usr/sbin/"),
                    F("usr/sbin/blah", "blah")});
         s.install("B", "1.0", {D("usr/"), D("usr/sbin/"), F("usr/sbin/bob", "bob")});
         s.installOver("B", "1.1",
                       {D("usr/"), D("usr/bin/"), F("usr/bin/foo", "B"), D("usr/sbin/"),
                        F("usr/sbin/bob", "bob")});
         // Version 1.1 of A drops usr/bin/ and foo. Both are obsolete for A, but B lists them by
         // now, so the sweep must leave them and B's content.
         s.install("A", "1.1", {D("usr/"), D("usr/sbin/"), F("usr/sbin/blah", "blah")});
         s.expect("usr/bin/foo", "file B");
         // The command was asked with the full path and answers with the one relative to the root.
         // A is no longer named, as its new record does not list the file.
         EXPECT_EQ(s.owners("usr/bin/foo"),
                   "usr/bin/foo is managed by the following packages:\n- B\n");
       }},
      {"xbps obsoletefiles obsolete_dir: obsolete directories go, a dangling link both versions "
       "list stays",
       [](Scenario& s) {
         s.install("A", "1.0",
                   {D("foo/"), D("foo/bar/"), F("foo/bar/lol", "lol"), L("bin", "usr/bin")});
         // Both versions list bin, whose target does not exist in this root. A lookup that
         // followed the link would see nothing there, yet the link must stay and count as present.
         s.install("A", "1.0_2", {L("bin", "usr/bin")});
         s.expect("foo", "absent");
         s.expect("bin", "link usr/bin");
       }},
      {"xbps obsoletefiles update_extract_dir: a directory where the old version's file stands "
       "is refused",
       [](Scenario& s) {
         s.install("A", "1.0", {F("file00", "v1")});
         // The file in the way belongs to the package's own old version, and the upgrade is still
         // refused, without touching the file or the record.
         s.install("A", "1.1", {D("file00/"), F("file00/file01", "v2")}, 1, "file00");
         EXPECT_EQ(s.recordedVersion("A"), "1.0");
         s.expect("file00", "file v1");
       }},
      {"xbps obsoletefiles nonempty_dir_abort: a file where a directory holds the user's file "
       "fails and loses nothing",
       [](Scenario& s) {
         s.install("B", "1.0", {D("foo/"), F("foo/bar", "B")});
         // No record lists this file, so the sweep of the old version may not delete it, and foo/
         // cannot be emptied to make room for the file foo.
         s.write("foo/abort", "user");
         s.install("B", "1.0_2", {F("foo", "B v2")}, 1, "foo");
         EXPECT_EQ(s.recordedVersion("B"), "1.0");
         s.expect("foo/abort", "file user");
         // foo/bar is obsolete in the new version, but since the upgrade failed it must still be
         // there for the old record.
         s.expect("foo/bar", "file B");
       }},
      {"xbps obsoletefiles obsolete_directory_multiple_packages1: a directory two packages "
       "leave goes once neither lists it",
       [](Scenario& s) {
         // Builds the same directory chain for a given version with one header in it, whose
         // content is its own name. For "9.2" and "foo.h" the file is
         // usr/lib/gcc/9.2/include/foo.h.
         const auto version = [](const std::string& v, const std::string& header) {
           const std::string dir = "usr/lib/gcc/" + v + "/";
           return std::vector{D("usr/"), D("usr/lib/"),       D("usr/lib/gcc/"),
                              D(dir),    D(dir + "include/"), F(dir + "include/" + header, header)};
         };
         s.install("A", "1.0", version("9.2", "foo.h"));
         s.install("B", "1.0", version("9.2", "bar.h"));
         // B leaves the 9.2 directories first. Its bar.h goes, but A still lists the directories
         // and its own header in them.
         s.install("B", "2.0", version("9.3", "bar.h"));
         s.expect("usr/lib/gcc/9.2/include/foo.h", "file foo.h");
         // With A gone from 9.2 as well, no record lists the tree any more, so the last package to
         // leave has to take the directories with it.
         s.install("A", "2.0", version("9.3", "foo.h"));
         s.expect("usr/lib/gcc/9.2", "absent");
         s.expect("usr/lib/gcc/9.3/include/foo.h", "file foo.h");
         s.expect("usr/lib/gcc/9.3/include/bar.h", "file bar.h");
       }},
      {"apk-tools usrmerge-alias: after bin became a link to usr/bin, the old bin/tool entry is "
       "the file the upgrade installed",
       [](Scenario& s) {
         s.install("test-a", "1.0",
                   {D("usr/"), D("usr/bin/"), F("usr/bin/tool", "package 1.0"), D("bin/"),
                    L("bin/tool", "../usr/bin/tool")});
         // Plays the administrator merging bin into usr/bin: the inner link goes first, then the
         // directory, and a link takes its place. No check runs between these steps.
         s.erase("bin/tool");
         s.erase("bin");
         s.link("bin", "usr/bin");
         // The old record still lists bin/ and bin/tool, which 2.0 does not. Through the new link
         // bin/tool is now usr/bin/tool, so sweeping the old entry would delete the file just
         // installed.
         s.install("test-a", "2.0", {D("usr/"), D("usr/bin/"), F("usr/bin/tool", "package 2.0")});
         s.expect("usr/bin/tool", "file package 2.0");
         s.expect("bin", "link usr/bin");
         s.expect("bin/tool", "file package 2.0");
         s.remove("test-a");
         s.expect("usr/bin", "absent");
         // The link was made by hand and stays, although its target has gone with the package.
         s.expect("bin", "link usr/bin");
       }},
  };
  // Each row gets its own Scenario and so a new root, which keeps the rows independent of their
  // order. The trace adds the row's title to any failure inside it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source);
    Scenario s;
    row.steps(s);
  }
}

}  // namespace
}  // namespace jux
