// Packages built to do harm, installed as root through the real binary into
// a root that lies inside a watched directory: each must fail with a clear
// error, write no record, and leave everything outside the root as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "jux_utils/sys/fs.h"
#include "support/cli_runner.h"
#include "support/package_builder.h"
#include "support/superuser.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using test::CliOptions;
using test::CliResult;
using test::PackageBuilder;
using test::readText;
using test::writeText;
using Names = std::vector<std::string>;

// Every entry below dir, skipping skip, with its kind, size, mode, inode and
// change time: any write, removal, link or mode change shows up as a
// difference.
void describeTree(const std::string& dir, const std::string& rel, const std::string& skip,
                  std::string& out) {
  auto names = listDir(dir);
  // A fatal assertion returns from the function it stands in, which must therefore return void;
  // that is why the description goes out through a reference parameter.
  ASSERT_TRUE(names) << names.error().message();
  for (const std::string& name : *names) {
    const std::string path = dir + "/" + name;
    // The comparison is on the full path and comes before the descent, so a skipped directory
    // leaves out its whole subtree, whatever an installation does in there.
    if (path == skip)
      continue;
    auto st = lstatPath(path);
    ASSERT_TRUE(st) << st.error().message();
    // The link count catches a hard link made inside the root to a file outside: that adds no
    // entry out here, but takes st_nlink of the target from 1 to 2.
    out += rel + name + " " + std::to_string(st->st_mode) + " " + std::to_string(st->st_size) +
           " " + std::to_string(st->st_ino) + " " + std::to_string(st->st_nlink) + " " +
           std::to_string(st->st_ctim.tv_sec) + "." + std::to_string(st->st_ctim.tv_nsec) + "\n";
    // The mode comes from lstat, so a symbolic link is described as a link and never followed; a
    // link leading back up cannot make the walk endless.
    if (S_ISDIR(st->st_mode))
      describeTree(path, rel + name + "/", skip, out);
  }
}

// Keeps three places apart: the root to install into, the watched directory around it, and the
// package files elsewhere. A test takes outsideState() before and after a run and compares the two
// texts, which works only if nothing but the command writes to the watched directory in between.
class HostilePackagesTest : public test::SuperuserTest {
 protected:
  HostilePackagesTest() {
    test::makeTree(root);
    test::makeTree(watched / "sibling");
    writeText(watched / "secret", "secret\n");
    writeText(watched / "sibling/data", "data\n");
  }

  // Starts at the watched directory and skips the root. Entries come out relative to the start,
  // for example "sibling/data", so a stray file next to the root adds a line.
  std::string outsideState() const {
    std::string out;
    describeTree(watched.path(), "", root, out);
    return out;
  }

  // Lets the caller add the hostile members after a valid pkg.info, so a failure comes from those
  // members and not from the description. The counter gives each package its own file, demo-1.jux
  // and then demo-2.jux, which lets one test hold two versions.
  std::string package(const std::function<void(PackageBuilder&)>& add,
                      const std::string& version = "1.0") {
    PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText({.version = version}));
    add(b);
    const std::string path = packages / ("demo-" + std::to_string(++count_) + ".jux");
    b.write(path);
    return path;
  }

  CliResult install(const std::string& pkg) {
    return test::runJux({"install", "-y", "-R", root, pkg});
  }

  std::string in(const std::string& rel) const { return root + "/" + rel; }
  // With an empty entry this is the path of the record's directory itself, which is how a test
  // asks whether there is a record at all.
  std::string record(const std::string& entry) const {
    return in("var/lib/jux/installed/demo/" + entry);
  }

  test::TempDir watched;   // holds the root and the files a package must not reach
  test::TempDir packages;  // the package files, out of the watched tree
  // Uses watched in its initializer and so has to be declared after it.
  const std::string root = watched / "root";
  int count_ = 0;
};

TEST_F(HostilePackagesTest, RefusedWithAClearErrorAndNothingChangesOutside) {
  // The members and the expected error are functions because both may contain temporary paths,
  // which are known only once the fixture exists.
  struct Case {
    const char* fault;
    std::function<void(PackageBuilder&, const std::string& outside)> add;
    std::function<std::string(const std::string& root)> error;
  };
  // One byte more than the 255 that a single file name may have.
  const std::string longName(256, 'n');
  // The length is 21 * 200 bytes plus 20 slashes, 4220 in all and over the limit of 4096, while
  // each component stays under 255. So it is the length of the whole path that fails here, not
  // that of one name.
  std::string deepPath;  // 21 components of 200 bytes: past PATH_MAX once joined to the root
  for (int i = 0; i < 21; ++i)
    deepPath += (i ? "/" : "") + std::string(200, 'a' + i);
  const std::vector<Case> cases = {
      {"member climbing out", [](PackageBuilder& b, auto&) { b.file("files/../escape", "x"); },
       [](auto& r) { return "member files/../escape lies outside the root " + r; }},
      {"member climbing to a sibling",
       [](PackageBuilder& b, auto&) { b.file("files/usr/../../sibling/data", "x"); },
       [](auto& r) { return "member files/usr/../../sibling/data lies outside the root " + r; }},
      {"directory climbing out", [](PackageBuilder& b, auto&) { b.dir("files/../made/"); },
       [](auto& r) { return "member files/../made/ lies outside the root " + r; }},
      {"absolute name after files/",
       [](PackageBuilder& b, auto&) { b.file("files//etc/jux-planted", "x"); },
       [](auto&) { return std::string("member name is absolute: files//etc/jux-planted"); }},
      {"file through an absolute link of the package",
       [](PackageBuilder& b, auto& outside) {
         // The order of the two members matters: the link has to be laid down first, so that the
         // next member would be written through it into the watched directory.
         b.symlink("files/l", outside);
         b.file("files/l/planted", "x");
       },
       [](auto&) {
         return std::string(
             "member files/l/planted passes through a symbolic link laid down by "
             "the same package");
       }},
      {"directory through a relative link of the package",
       [](PackageBuilder& b, auto&) {
         // From the root, ".." is the watched directory, so following the link would create "made"
         // right beside the root.
         b.symlink("files/up", "..");
         b.dir("files/up/made/");
       },
       [](auto&) {
         return std::string(
             "member files/up/made/ passes through a symbolic link laid down by "
             "the same package");
       }},
      {"hard link to a file outside",
       [](PackageBuilder& b, auto&) { b.hardlink("files/h", "files/../secret"); },
       [](auto& r) { return "hard link target of member files/h lies outside the root " + r; }},
      {"hard link through a link of the package",
       [](PackageBuilder& b, auto& outside) {
         // Here the link is in the target and not in the member's own name. Following it would
         // give files/h the inode of the secret file, and a later write through h would change
         // that file.
         b.symlink("files/l", outside);
         b.hardlink("files/h", "files/l/secret");
       },
       [](auto&) {
         return std::string(
             "hard link target of member files/h passes through a symbolic link "
             "laid down by the same package");
       }},
      // An absolute target is taken inside the root, never from the host.
      {"hard link to an absolute target",
       [](PackageBuilder& b, auto&) { b.hardlink("files/h", "/etc/passwd"); },
       [](auto& r) { return "link " + r + "/etc/passwd " + r + "/h: No such file or directory"; }},
      {"character device", [](PackageBuilder& b, auto&) { b.charDevice("files/mem", 1, 1); },
       [](auto& r) { return "ExtractTarGz: unknown type: 51 in " + r + "/mem"; }},
      {"block device", [](PackageBuilder& b, auto&) { b.blockDevice("files/disk", 8, 0); },
       [](auto& r) { return "ExtractTarGz: unknown type: 52 in " + r + "/disk"; }},
      {"fifo", [](PackageBuilder& b, auto&) { b.fifo("files/pipe"); },
       [](auto& r) { return "ExtractTarGz: unknown type: 54 in " + r + "/pipe"; }},
      {"line feed in a name",
       [](PackageBuilder& b, auto&) {
         // The record holds one path per line. Written there as it is, the second name would read
         // back as two entries, usr/bin/evil and etc/passwd, and the second of them is no file of
         // this package.
         b.file("files/a", "a");
         b.file("files/usr/bin/evil\netc/passwd", "x");
       },
       [](auto&) {
         // The message shows the line feed as a backslash and an n, so that the error itself stays
         // on one line.
         return std::string("member name contains a line break: files/usr/bin/evil\\netc/passwd");
       }},
      {"carriage return ending a name", [](PackageBuilder& b, auto&) { b.file("files/a\r", "x"); },
       [](auto&) { return std::string("member name contains a line break: files/a\\r"); }},
      {"carriage return ending a link name",
       [](PackageBuilder& b, auto&) { b.symlink("files/l\r", "a"); },
       [](auto&) { return std::string("member name contains a line break: files/l\\r"); }},
      {"line feed in a hard-link target",
       [](PackageBuilder& b, auto&) { b.hardlink("files/h", "files/a\nb"); },
       [](auto&) {
         // This message names both the target and the member, as the fault is not in the member's
         // own name.
         return std::string("hard link target contains a line break: files/a\\nb (member files/h)");
       }},
      {"component over 255 bytes",
       [&](PackageBuilder& b, auto&) { b.file("files/" + longName, "x"); },
       [&](auto& r) { return "remove " + r + "/" + longName + ": File name too long"; }},
      {"directory component over 255 bytes",
       [&](PackageBuilder& b, auto&) { b.dir("files/" + longName + "/"); },
       [&](auto& r) { return "mkdir " + r + "/" + longName + ": File name too long"; }},
      {"path past the longest the system takes",
       [&](PackageBuilder& b, auto&) { b.file("files/" + deepPath, "x"); },
       [&](auto& r) { return "remove " + r + "/" + deepPath + ": File name too long"; }},
  };
  // The root is emptied and made again for each case, so a link or directory left behind by one
  // failed install cannot change how the next one fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    (void)removeAll(root);
    test::makeTree(root);
    const std::string pkg = package([&](PackageBuilder& b) { c.add(b, watched.path()); });
    const std::string before = outsideState();

    CliResult got = install(pkg);

    EXPECT_EQ(got.status, 1) << got.out;
    // The whole error output is compared, so a second message or a warning would fail the test
    // too. Only the time at its start is masked.
    EXPECT_EQ(test::maskTimestamp(got.err),
              "<time> Could not install package\nError: " + c.error(root) + "\n");
    EXPECT_FALSE(pathExists(record(""))) << "no record for a failed install";
    EXPECT_EQ(outsideState(), before);
    // The description of the tree holds no file contents, so the secret is read back as well.
    EXPECT_EQ(readText(watched / "secret"), "secret\n");
    // The host's own /etc lies outside the watched directory and needs a check of its own, in case
    // the name after files/ was taken as an absolute path.
    EXPECT_FALSE(pathExists("/etc/jux-planted"));
  }
}

// Long names that the file system does take are laid down, recorded on one
// line each, and removed again.
TEST_F(HostilePackagesTest, APathOfFourThousandBytesRoundTrips) {
  std::string dir = "files";
  const std::string before = outsideState();
  const std::string pkg = package([&](PackageBuilder& b) {
    // Each round adds a slash and 209 bytes, so after 19 rounds dir has 5 + 19 * 210 = 3995 bytes,
    // of which 3989 follow "files/". Each directory is a member of its own, listed before what
    // lies in it.
    for (int i = 0; i < 19; ++i) {
      dir += "/" + std::string(209, 'a' + i);
      b.dir(dir + "/");
    }
    // Fills the path up to 3999 bytes without "files/": 3989 for the directories, 1 for the slash
    // and 9 for the name. What is left up to the limit of 4096 has to hold the path of the root.
    b.file(dir + "/" + std::string(3999 - (dir.size() - 6) - 1, 'z'), "deep");
  });
  CliResult got = install(pkg);
  ASSERT_EQ(got.status, 0) << got.err;

  const std::string files = readText(record("files"));
  // The record lists the contents of a directory above the directory, so the deepest path, the
  // file, is on the first line.
  const std::string longest = files.substr(0, files.find('\n'));
  EXPECT_EQ(longest.size(), 3999u);
  EXPECT_EQ(readText(in(longest)), "deep");
  // One line for the file and one for each of the 19 directories; a path cut or wrapped by its
  // length would change the count.
  EXPECT_EQ(std::count(files.begin(), files.end(), '\n'), 20);

  CliResult removed = test::runJux({"remove", "-y", "-R", root, "demo"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  // Only the tree that holds the database remains, so the removal reached all 19 levels.
  EXPECT_EQ(listDir(root).value_or(Names{"?"}), (Names{"var"}));
  EXPECT_EQ(outsideState(), before);
}

// An upgrade puts a new inode in place of each old file: a link to the old
// one keeps the old content, and no temporary name is left behind.
TEST_F(HostilePackagesTest, UpgradeReplacesFilesWholeAndLeavesNoTemporaryNames) {
  ASSERT_EQ(install(package([](PackageBuilder& b) {
              b.dir("files/usr/");
              b.dir("files/usr/lib/");
              b.file("files/usr/lib/libx.so", "old library", 0755);
              b.symlink("files/usr/lib/libx.so.1", "libx.so");
            })).status,
            0);
  // The second name shares the inode of the installed library. If the upgrade wrote into the
  // existing file, the new content would show here too.
  ASSERT_TRUE(makeHardLink(in("usr/lib/libx.so"), in("old-libx")));
  test::makeTree(in("usr/lib/plugin"));  // not the package's: an empty directory in the way
  CliResult got = install(package(
      [](PackageBuilder& b) {
        b.dir("files/usr/");
        b.dir("files/usr/lib/");
        b.file("files/usr/lib/libx.so", "new library", 0700);
        // In version 1.0 this name is a symbolic link to libx.so. Writing through it would
        // overwrite the library just laid down, and the check for "new library" would fail.
        b.file("files/usr/lib/libx.so.1", "was a link");
        b.file("files/usr/lib/plugin", "was a directory");
      },
      "2.0"));

  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(readText(in("usr/lib/libx.so")), "new library");
  // The mode has to come from the new package: 0700 here, where the replaced file had 0755.
  EXPECT_EQ(lstatPath(in("usr/lib/libx.so"))->st_mode & 07777, 0700u);
  EXPECT_EQ(readText(in("old-libx")), "old library");
  // lstat does not follow links, so this holds only if the link itself was replaced by a regular
  // file.
  EXPECT_TRUE(S_ISREG(lstatPath(in("usr/lib/libx.so.1"))->st_mode));
  EXPECT_EQ(readText(in("usr/lib/plugin")), "was a directory") << "an empty directory makes way";
  // The exact listing is what shows that no temporary name is left.
  EXPECT_EQ(listDir(in("usr/lib")).value_or(Names{}), (Names{"libx.so", "libx.so.1", "plugin"}));
}

// The file system fills up while the new version of a library is written:
// the old library stays whole, no temporary name is left, the old record
// stands. The mount lives in a private namespace and goes with it.
TEST_F(HostilePackagesTest, FullDiskDuringAnUpgradeKeepsTheOldFileWhole) {
  // These 11 bytes fit on the small file system, while the 1 MiB library of version 2.0 cannot fit
  // into its 256k.
  const std::string v1 = package([](PackageBuilder& b) {
    b.dir("files/usr/");
    b.file("files/usr/libx.so", "old library");
  });
  const std::string v2 = package(
      [](PackageBuilder& b) {
        b.dir("files/usr/");
        b.file("files/usr/libx.so", std::string(1 << 20, 'n'));
      },
      "2.0");
  // Only usr is on the small file system, so the database and the error file still have room and
  // the library is what fails. Without the mount the script ends with 99, and the test stops there
  // instead of passing on a disk with space. The tree is printed inside the script because the
  // mount is gone once it ends.
  const std::string script =
      "set -u; mkdir -p \"$R/usr\" && mount -t tmpfs -o size=256k tmpfs \"$R/usr\" || exit 99\n"
      "\"$J\" install -y -R \"$R\" \"$1\" >/dev/null || echo v1 failed\n"
      "\"$J\" install -y -R \"$R\" \"$2\" >/dev/null 2>\"$T/err\" && echo v2 installed\n"
      "cat \"$R/usr/libx.so\"; echo; ls -A \"$R/usr\"; cat \"$R/var/lib/jux/installed/demo/info\"";
  CliOptions options;
  // Paths reach the script as variables and arguments and are not pasted into its text, so it has
  // to quote only its own expansions. The "sh" below fills $0, which makes v1 and v2 $1 and $2.
  options.extraEnv = {std::string("J=") + test::juxBinary(), "R=" + root, "T=" + packages.path()};
  CliResult got = test::runProgram("/usr/bin/unshare",
                                   {"-m", "--", "/bin/sh", "-c", script, "sh", v1, v2}, options);

  ASSERT_EQ(got.status, 0) << got.err;
  // Neither echo of the script may appear: the first would mean that 1.0 failed, the second that
  // 2.0 went in. The listing between the content and the record must show the library alone.
  EXPECT_EQ(got.out, "old library\nlibx.so\n" + test::pkgInfoText({.version = "1.0"}));
  EXPECT_EQ(test::maskTimestamp(readText(packages / "err")),
            "<time> Could not install package\nError: write " + in("usr/libx.so") +
                ": No space left on device\n");
}

// The name becomes the record's directory: one that is not a single file name
// (a NUL would cut "other\0evil" down to "other") is refused as the package
// is read, and the package it would have taken over keeps its record.
TEST_F(HostilePackagesTest, ANameThatIsNoSingleFileNameTakesOverNoRecord) {
  PackageBuilder other;
  other.file("pkg.info", test::pkgInfoText({.name = "other"})).file("files/mine", "other's");
  other.write(packages / "other.jux");
  ASSERT_EQ(install(packages / "other.jux").status, 0);
  const std::string otherRecord = readText(in("var/lib/jux/installed/other/files"));

  // Names with a NUL are built with an explicit length, since the constructor from a plain literal
  // stops at the first NUL: "other\0evil" is 5 + 1 + 4 = 10 bytes. Cut at the NUL, the next two
  // would become "." and "..", the database directory itself and its parent.
  for (const std::string& name : {std::string("other\0evil", 10), std::string(".\0x", 3),
                                  std::string("..\0x", 4), std::string("a/b"), std::string("..")}) {
    SCOPED_TRACE(name);
    PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText({.name = name})).file("files/evil", "x");
    b.write(packages / "evil.jux");
    const std::string before = outsideState();

    CliResult got = install(packages / "evil.jux");

    EXPECT_EQ(got.status, 1) << got.out;
    EXPECT_EQ(test::maskTimestamp(got.err),
              "<time> Could not read package\nError: the name field must be one file name: no "
              "\"/\" or NUL, not \".\" or \"..\"\n");
    EXPECT_FALSE(pathExists(in("evil")));
    // Comparing the file list shows that the record was not rewritten; the listing below shows
    // that no second record appeared beside it.
    EXPECT_EQ(readText(in("var/lib/jux/installed/other/files")), otherRecord);
    EXPECT_EQ(listDir(in("var/lib/jux/installed")).value_or(Names{}), (Names{"other"}));
    EXPECT_EQ(outsideState(), before);
  }
}

}  // namespace
}  // namespace jux
