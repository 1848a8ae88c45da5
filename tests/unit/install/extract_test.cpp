/*
 * Extracts small, purpose-built package archives into a temporary root and compares the returned
 * list, the progress text and the tree on disk. Tests describe an archive with a PackageBuilder
 * and hand it to extract(), which writes it, opens the root, runs extractPackage inside a
 * Transaction and commits when that succeeded. A failed extraction is not committed, so tests can
 * demand that the root looks as it did before. The fixture also makes a sibling directory,
 * outside, where anything that escapes the root would show up.
 */
#include "jux_utils/package_utils/install/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/format/archive.h"
#include "jux_utils/package_utils/root/transaction.h"
#include "jux_utils/sys/fs.h"
#include "support/package_builder.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using test::PackageBuilder;
using test::readText;
using test::writeText;
using Files = std::vector<std::string>;

// On failure files holds the error, and out still holds what was reported until then. An empty out
// therefore shows that the refusal came before the first reported step.
struct Outcome {
  Result<Files> files;
  std::string out;
};

class ExtractTest : public ::testing::Test {
 protected:
  // Being siblings, root and outside are one "../" apart, which the climbing members and the
  // relative link "../outside" depend on.
  ExtractTest() {
    test::makeTree(root);
    test::makeTree(outside);
  }

  // Writes the package and extracts it into root, capturing the progress.
  Outcome extract(const PackageBuilder& builder) { return extract(builder, demoInfo({})); }

  // The database and the transaction are built on the handle, so it comes first, and the recorder
  // is attached before extraction starts or early lines would be lost.
  Outcome extract(const PackageBuilder& builder, const PackageInfo& info) {
    builder.write(package);
    Root handle = Root::open(root);
    RecordedProgress reported;
    handle.reportTo(reported);
    Database database(handle);
    ScriptTableCache scripts;
    Transaction transaction(handle);
    Result<Files> files = extractPackage(info, package, database, transaction, scripts, false);
    // Extraction alone does not finish the job: replaced files take their names at the commit. A
    // commit error is folded into files, so tests have a single result to look at.
    if (files) {
      if (auto committed = transaction.commitUnrecorded(); !committed)
        files = fail(committed.error());
    }
    return {std::move(files), reported.text()};
  }

  // The keep list is handed to extractPackage through this struct, so tests change it here and not
  // in the archive's pkg.info.
  static PackageInfo demoInfo(std::vector<std::string> keep) {
    PackageInfo info;
    info.Name = "demo";
    info.Version = "1.0";
    info.Arch = "any";
    info.Type = "binary";
    info.Keep = std::move(keep);
    return info;
  }

  // Every package starts with a pkg.info member. It lies outside files/, so it neither appears in
  // the root nor in the returned list.
  static PackageBuilder withInfo() {
    PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText({}));
    return b;
  }

  // A plain join without any cleaning of the path: in("../ignored") names a place beside the root,
  // which one test uses on purpose.
  std::string in(const std::string& rel) const { return root + "/" + rel; }

  bool isEmptyDir(const std::string& path) const {
    auto entries = listDir(path);
    return entries && entries->empty();
  }

  // Must stay ahead of the paths below, which are initialized from it. The archive is kept beside
  // the root, so listing the root never shows it.
  test::TempDir tmp;
  const std::string root = tmp / "root";
  const std::string outside = tmp / "outside";
  const std::string package = tmp / "demo-1.0.jux";
};

TEST_F(ExtractTest, LaysDownEveryMemberKindAndListsThemInArchiveOrder) {
  PackageBuilder b = withInfo();
  b.dir("files/");
  // Mode 0700 is unlike the usual directory mode, so the check below can tell the member's mode
  // from a default.
  b.dir("files/usr/", 0700);
  b.dir("files/usr/bin/");
  b.file("files/usr/bin/tool", "#!/bin/sh\n", 04751);
  b.owner(::geteuid(), ::getegid());  // the set-user-ID bit is kept for the running user
  b.symlink("files/usr/bin/t", "tool");
  b.hardlink("files/usr/bin/tool2", "files/usr/bin/tool");
  // Neither name begins with "files/", so neither is payload: "./files/" is not taken for the same
  // prefix.
  b.file("./files/ignored", "x");
  b.file("other/ignored", "x");
  Outcome got = extract(b);

  ASSERT_TRUE(got.files) << got.files.error().message();
  // Listed names lose the "files/" prefix and directories keep their trailing slash. The member
  // "files/" itself is the root and gives no entry.
  EXPECT_EQ(*got.files, (Files{"usr/", "usr/bin/", "usr/bin/tool", "usr/bin/t", "usr/bin/tool2"}));
  // A hard link is reported twice: when its member is read, and again when it is made.
  EXPECT_EQ(got.out, "Creating Directory: " + in("usr") + "\n" +                  //
                         "Creating Directory: " + in("usr/bin") + "\n" +          //
                         "Creating File: " + in("usr/bin/tool") + "\n" +          //
                         "Creating Symlink: " + in("usr/bin/t") + " -> tool\n" +  //
                         "Detected Hard Link: " + in("usr/bin/tool2") + " -> " +  //
                         in("usr/bin/tool") + "\n" +                              //
                         "Creating Hard Link: " + in("usr/bin/tool2") + " -> " +  //
                         in("usr/bin/tool") + "\n");

  struct stat dir = *statPath(in("usr"));
  EXPECT_EQ(dir.st_mode & 07777, 0700u) << "the member's directory mode is not used";
  struct stat tool = *lstatPath(in("usr/bin/tool"));
  EXPECT_EQ(tool.st_mode & 07777, 04751u) << "set-user-id and the exact mode, without the umask";
  EXPECT_EQ(readText(in("usr/bin/tool")), "#!/bin/sh\n");
  EXPECT_EQ(readLink(in("usr/bin/t")).value_or(""), "tool");
  // An equal inode number proves a real link, where equal content could also be a copy.
  EXPECT_EQ(lstatPath(in("usr/bin/tool2"))->st_ino, tool.st_ino);
  EXPECT_FALSE(pathExists(in("ignored")));
  EXPECT_FALSE(pathExists(in("../ignored")));
}

// Over an older version, the targets are replaced beside what they replace:
// the links must be made to the new files, not to the old ones that still
// hold the names until the commit, whichever kind of member replaces them.
TEST_F(ExtractTest, LinksOverAnOlderVersionNameTheNewFiles) {
  // These old files still hold their names while the new ones are prepared, so a link made by name
  // too soon would share the inode of "old tool".
  test::makeTree(in("usr/bin"));
  writeText(in("usr/bin/tool"), "old tool");
  writeText(in("usr/bin/kept"), "old kept");
  PackageBuilder b = withInfo();
  b.dir("files/usr/");
  b.dir("files/usr/bin/");
  // This link comes before its target in the archive, so it cannot be made when its member is
  // read.
  b.hardlink("files/usr/bin/early", "files/usr/bin/tool");  // named before its target
  b.file("files/usr/bin/tool", "new tool");
  b.file("files/usr/bin/kept", "new kept");
  b.hardlink("files/usr/bin/late", "files/usr/bin/tool");
  // The target is itself a hard link, so the chain chained, late, tool must end at the new file's
  // inode.
  b.hardlink("files/usr/bin/chained", "files/usr/bin/late");
  Outcome got = extract(b);

  ASSERT_TRUE(got.files) << got.files.error().message();
  const ino_t tool = lstatPath(in("usr/bin/tool"))->st_ino;
  EXPECT_EQ(readText(in("usr/bin/tool")), "new tool");
  EXPECT_EQ(readText(in("usr/bin/kept")), "new kept");
  for (const char* link : {"usr/bin/early", "usr/bin/late", "usr/bin/chained"}) {
    SCOPED_TRACE(link);
    EXPECT_EQ(lstatPath(in(link))->st_ino, tool);
    EXPECT_EQ(readText(in(link)), "new tool");
  }
}

// Having nothing to lay down is a success with an empty list, not an error.
TEST_F(ExtractTest, AnArchiveWithoutPayloadGivesAnEmptyList) {
  Outcome got = extract(withInfo());
  ASSERT_TRUE(got.files);
  EXPECT_TRUE(got.files->empty());
  EXPECT_EQ(got.out, "");
}

TEST_F(ExtractTest, KeepListProtectsOnlyExistingRegularFilesNamedExactly) {
  // Three of the paths exist before the extraction. etc/new.conf does not, so its keep entry has
  // nothing to protect.
  test::makeTree(in("etc"));
  writeText(in("etc/app.conf"), "mine");
  writeText(in("etc/slash.conf"), "mine");
  writeText(in("etc/link"), "mine");
  PackageBuilder b = withInfo();
  b.file("files/etc/app.conf", "theirs");
  b.file("files/etc/slash.conf", "theirs");
  b.file("files/etc/new.conf", "theirs");
  b.symlink("files/etc/link", "app.conf");
  b.file("files/etc/after", "theirs");
  // Of the four keep entries one takes effect. "etc/app.conf" equals the listed name and a regular
  // file stands there, "/etc/slash.conf" differs from "etc/slash.conf" by its slash, new.conf is
  // absent, and the member for etc/link is a symlink.
  Outcome got =
      extract(b, demoInfo({"etc/app.conf", "/etc/slash.conf", "etc/new.conf", "etc/link"}));

  ASSERT_TRUE(got.files) << got.files.error().message();
  // A skipped file is listed all the same, so it still counts as one of the package's files.
  EXPECT_EQ(*got.files,
            (Files{"etc/app.conf", "etc/slash.conf", "etc/new.conf", "etc/link", "etc/after"}));
  EXPECT_EQ(got.out,
            "Skipping File: " + in("etc/app.conf") +
                "(File is configured to be kept during installs/updates)\n" +  //
                "Creating File: " + in("etc/slash.conf") + "\n" +              //
                "Creating File: " + in("etc/new.conf") + "\n" +                //
                "Creating Symlink: " + in("etc/link") + " -> app.conf\n" +     //
                "Creating File: " + in("etc/after") + "\n");
  EXPECT_EQ(readText(in("etc/app.conf")), "mine");
  EXPECT_EQ(readText(in("etc/slash.conf")), "theirs") << "a leading slash never matches";
  EXPECT_EQ(readLink(in("etc/link")).value_or(""), "app.conf") << "links are never kept";
}

// Recorded as the package's directory, the file would later be removed with
// the package: the member is refused before anything changes.
TEST_F(ExtractTest, DirectoryMemberOverAnExistingFileIsRefusedBeforeAnythingChanges) {
  writeText(in("opt"), "a file");
  PackageBuilder b = withInfo();
  // Placed before the offending member, so that laying members down while checking them would
  // leave "first" in the root.
  b.file("files/first", "x");
  b.dir("files/opt/");
  b.file("files/opt/inside", "x");
  Outcome got = extract(b);

  ASSERT_FALSE(got.files);
  EXPECT_EQ(got.files.error().message(), "mkdir " + in("opt") + ": a non-directory stands there");
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(readText(in("opt")), "a file");
  EXPECT_FALSE(pathExists(in("first")));
}

TEST_F(ExtractTest, FileMemberOverNonEmptyDirectoryFailsWithTheRemovalError) {
  // The sub-directory keeps data from being removed to make way for the file. The error is that of
  // the failed removal, and the untouched progress text shows that no creation was announced.
  test::makeTree(in("data/sub"));
  PackageBuilder b = withInfo();
  b.file("files/data", "x");
  Outcome got = extract(b);

  ASSERT_FALSE(got.files);
  EXPECT_EQ(got.files.error().message(), "remove " + in("data") + ": Directory not empty");
  EXPECT_EQ(got.out, "");
}

TEST_F(ExtractTest, SymlinkMemberReplacesAnExistingFile) {
  writeText(in("tool"), "old");
  PackageBuilder b = withInfo();
  // The absolute target is stored as plain text. A link may point out of the root; what other
  // tests see refused is a member that goes through such a link.
  b.symlink("files/tool", "/usr/bin/true");
  ASSERT_TRUE(extract(b).files);
  EXPECT_EQ(readLink(in("tool")).value_or(""), "/usr/bin/true");
}

TEST_F(ExtractTest, HardLinksOnePerPathInArchiveOrderWithTheLaterTarget) {
  PackageBuilder b = withInfo();
  b.file("files/a", "a");
  b.file("files/b", "b");
  b.file("files/c", "c");
  b.hardlink("files/one", "files/a");
  b.hardlink("files/two", "files/b");
  // "files/./one" is the same place as "files/one", so it changes that link's target from a to c
  // without making a third link. The link keeps its first position, ahead of two.
  b.hardlink("files/./one", "files/c");
  Outcome got = extract(b);

  ASSERT_TRUE(got.files) << got.files.error().message();
  // The list keeps the spelling of each member, so both "one" and "./one" appear although they are
  // one file.
  EXPECT_EQ(*got.files, (Files{"a", "b", "c", "one", "two", "./one"}));
  // Just the last two lines are compared, because the detection lines for the three members come
  // before them.
  EXPECT_TRUE(got.out.ends_with("Creating Hard Link: " + in("one") + " -> " + in("c") + "\n" +
                                "Creating Hard Link: " + in("two") + " -> " + in("b") + "\n"))
      << got.out;
  EXPECT_EQ(readText(in("one")), "c");
  EXPECT_EQ(lstatPath(in("one"))->st_ino, lstatPath(in("c"))->st_ino);
}

TEST_F(ExtractTest, OldStyleMembersWithNulTypeFlag) {
  PackageBuilder b(test::TarForm::Ustar);
  b.file("pkg.info", test::pkgInfoText({}));
  // A NUL type flag is the old tar form of a regular file. The trailing slash is then the sole
  // sign that this member is a directory, so it must be honored before the flag.
  b.dir("files/old/").rawTypeFlag('\0');
  b.file("files/old/file", "data", 0640).rawTypeFlag('\0');
  Outcome got = extract(b);

  ASSERT_TRUE(got.files) << got.files.error().message();
  EXPECT_EQ(*got.files, (Files{"old/", "old/file"}));
  EXPECT_TRUE(S_ISDIR(statPath(in("old"))->st_mode));
  EXPECT_EQ(readText(in("old/file")), "data");
}

TEST_F(ExtractTest, UnsupportedMemberKindsFailWithTheirTypeByte) {
  struct Case {
    const char* name;
    void (*add)(PackageBuilder&);
    std::string message;
  };
  // The message prints the tar type flag as a decimal byte: '6' for a fifo is 54, '3' for a
  // character device is 51 and '4' for a block device is 52.
  const std::vector<Case> cases = {
      {"fifo", [](PackageBuilder& b) { b.fifo("files/pipe"); }, "54 in "},
      {"char device", [](PackageBuilder& b) { b.charDevice("files/pipe", 1, 3); }, "51 in "},
      {"block device", [](PackageBuilder& b) { b.blockDevice("files/pipe", 8, 0); }, "52 in "},
  };
  for (const Case& c : cases) {
    PackageBuilder b = withInfo();
    c.add(b);
    Outcome got = extract(b);
    ASSERT_FALSE(got.files) << c.name;
    EXPECT_EQ(got.files.error().message(), "ExtractTarGz: unknown type: " + c.message + in("pipe"))
        << c.name;
    EXPECT_FALSE(pathExists(in("pipe"))) << c.name;
  }
}

TEST_F(ExtractTest, RefusesEveryWayOutOfTheRoot) {
  struct Case {
    const char* fault;
    // The outside path is known just at run time, so it is passed in as an argument. A lambda that
    // captured it could not convert to this plain function pointer.
    void (*add)(PackageBuilder&, const std::string& outside);
    std::string member;
  };
  // The member field names the one that must be blamed. In the link cases that is not the symlink,
  // which is acceptable by itself, but the member that would pass through it.
  const std::vector<Case> cases = {
      {"climbing member", [](PackageBuilder& b, const std::string&) { b.file("files/../x", "x"); },
       "files/../x"},
      {"climbing directory",
       [](PackageBuilder& b, const std::string&) { b.dir("files/a/../../outside/d/"); },
       "files/a/../../outside/d/"},
      {"climbing hard-link target",
       [](PackageBuilder& b, const std::string&) {
         b.hardlink("files/h", "files/../outside/secret");
       },
       "files/h"},
      {"file through the package's own link",
       [](PackageBuilder& b, const std::string& out) {
         b.symlink("files/l", out);
         b.file("files/l/x", "x");
       },
       "files/l/x"},
      {"directory through the package's own link",
       [](PackageBuilder& b, const std::string&) {
         b.symlink("files/l", "../outside");
         b.dir("files/l/d/");
       },
       "files/l/d/"},
      {"hard-link target through the package's own link",
       [](PackageBuilder& b, const std::string& out) {
         b.symlink("files/l", out);
         b.hardlink("files/h", "files/l/secret");
       },
       "files/h"},
      {"hard link below a link laid down after it",
       [](PackageBuilder& b, const std::string& out) {
         // Hard links are made after the other members, so by then l would be a link and l/h would
         // land in outside. Looking just at the members read before the hard link would miss this.
         b.file("files/a", "a");
         b.hardlink("files/l/h", "files/a");
         b.symlink("files/l", out);
       },
       "files/l/h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    (void)removeAll(root);
    (void)removeAll(outside);
    test::makeTree(root);
    test::makeTree(outside);
    // Gives the hard-link cases something real to reach, so a refusal cannot be mistaken for a
    // missing target.
    writeText(outside + "/secret", "secret");
    PackageBuilder b = withInfo();
    c.add(b, outside);
    Outcome got = extract(b);

    ASSERT_FALSE(got.files);
    // The blank after the name stops a longer member name from matching.
    EXPECT_NE(got.files.error().message().find("member " + c.member + " "), std::string::npos)
        << got.files.error().message();
    auto left = listDir(outside);
    EXPECT_EQ(left.value_or(Files{}), Files{"secret"}) << "nothing may appear outside the root";
    // "files/../x" without its prefix is "../x", which from the root is this path.
    EXPECT_FALSE(pathExists(tmp / "x"));
    EXPECT_FALSE(pathExists(in("h")));
  }
}

TEST_F(ExtractTest, FollowsSymlinksThatWereAlreadyInTheRoot) {
  // The counterpart to the refusals above: a link that was in the root before belongs to the
  // system's layout, as with a /bin that points to usr/bin, and members may go through it.
  // Refusing it would break installing on such systems.
  test::makeTree(in("real"));
  ASSERT_TRUE(makeSymlink("real", in("alias")));
  PackageBuilder b = withInfo();
  b.file("files/alias/x", "x");
  Outcome got = extract(b);
  ASSERT_TRUE(got.files) << got.files.error().message();
  EXPECT_EQ(readText(in("real/x")), "x");
}

// One path, one kind: a path named again by a member of another kind is
// what the later member makes, and only that member is listed. The
// package's own link before a directory member of its path is no link to
// go through: the directory takes its place.
TEST_F(ExtractTest, APathNamedAgainWithAnotherKindIsWhatTheLaterMemberMakes) {
  struct Case {
    const char* what;
    std::function<void(PackageBuilder&, const std::string& outside)> add;
    // The expected list, without the earlier member whose place was taken.
    Files listed;
    std::string made;  // what stands at x
  };
  const std::vector<Case> cases = {
      {"a directory, then a file",
       [](PackageBuilder& b, const std::string&) {
         b.dir("files/x/");
         b.file("files/x", "data");
       },
       {"x"},
       "file"},
      {"a file, then a directory",
       [](PackageBuilder& b, const std::string&) {
         b.file("files/x", "data");
         b.dir("files/x/");
         b.file("files/x/in", "in");
       },
       {"x/", "x/in"},
       "dir"},
      {"a link, then a directory",
       [](PackageBuilder& b, const std::string&) {
         b.dir("files/real/");
         b.symlink("files/x", "real");
         b.dir("files/x/");
       },
       {"real/", "x/"},
       "dir"},
      {"a link out of the root, then a directory and a file below it",
       [](PackageBuilder& b, const std::string& out) {
         // By the time "in" is written, x must already be the directory. If the link still stood
         // there, the file would land in outside, which is checked below.
         b.symlink("files/x", out);
         b.dir("files/x/");
         b.file("files/x/in", "in");
       },
       {"x/", "x/in"},
       "dir"},
      {"a file and a hard link, then a link",
       [](PackageBuilder& b, const std::string&) {
         // Hard links are made last, so the one waiting for x has to be dropped when the symlink
         // member claims the path. Otherwise it would overwrite the symlink at the end.
         b.file("files/t", "t");
         b.file("files/x", "data");
         b.hardlink("files/x", "files/t");
         b.symlink("files/x", "t");
       },
       {"t", "x"},
       "link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)removeAll(root);
    test::makeTree(root);
    PackageBuilder b = withInfo();
    c.add(b, outside);
    Outcome got = extract(b);

    ASSERT_TRUE(got.files) << got.files.error().message();
    EXPECT_EQ(*got.files, c.listed);
    // lstat looks at x itself, where stat would follow a link and report its target's kind.
    auto st = lstatPath(in("x"));
    ASSERT_TRUE(st);
    EXPECT_EQ(S_ISDIR(st->st_mode) ? "dir" : S_ISLNK(st->st_mode) ? "link" : "file", c.made);
    // Replacements are prepared beside their final names, so a leftover one would show up here.
    for (const std::string& name : listDir(root).value_or(Files{}))
      EXPECT_FALSE(name.starts_with(".jux")) << name << " left in the root";
    // An unlistable directory yields "?" and fails the comparison, where an empty fallback would
    // pass.
    EXPECT_EQ(listDir(outside).value_or(Files{"?"}), Files{}) << "written outside the root";
  }
}

// The payload is read twice, around the pre hook. A package file replaced
// in between (by the hook here) is not the one that was checked: nothing of
// it is laid down.
TEST_F(ExtractTest, APackageChangedAfterItsCheckIsNotLaidDown) {
  const std::string other = tmp / "other.jux";
  // The replacement is an archive the check would refuse by itself, since d turns into a file and
  // then has a member below it. If it were extracted on the strength of the first check, its
  // members would be laid down unchecked.
  PackageBuilder replacement = withInfo();
  replacement.dir("files/d/");
  replacement.file("files/d", "file");
  replacement.file("files/d/x", "x");
  replacement.write(other);
  PackageBuilder b = withInfo();
  // extractPackage runs this hook between its two reads. cp writes into the existing file, so a
  // descriptor opened before the swap would see the new content too.
  b.file("pre_install.sh", "cp '" + other + "' '" + package + "'\n");
  b.dir("files/d/");
  b.file("files/d/x", "x");
  Outcome got = extract(b);

  ASSERT_FALSE(got.files);
  // The reported error is the change itself, not the conflict over d inside the replacement.
  EXPECT_EQ(got.files.error().message(),
            "archive: the package changed between its check and its extraction");
  // Not even d may exist, although both archives have it as a directory.
  EXPECT_EQ(listDir(root).value_or(Files{"?"}), Files{});
}

// A directory that members of the package lie in cannot become a file of
// the same package: the members below it would be recorded and lost. Found
// before anything changes, whichever way round the archive has them.
TEST_F(ExtractTest, ADirectoryWithMembersBelowItCannotChangeKind) {
  struct Case {
    const char* what;
    bool emptyDirectoryInRoot;
    std::function<void(PackageBuilder&)> add;
    std::string error;
  };
  // The order in the archive decides which member is blamed. When d is already a file, the later
  // d/x is refused; when d/x came first, the later file d is.
  const std::vector<Case> cases = {
      {"d/, then d as a file, then d/x", false,
       [](PackageBuilder& b) {
         b.dir("files/d/");
         b.file("files/d", "file");
         b.file("files/d/x", "x");
       },
       "member files/d/x: its directory " + in("d") + " is not a directory in the package"},
      {"an empty directory d in the root, then d as a file and d/x", true,
       [](PackageBuilder& b) {
         b.file("files/d", "file");
         b.file("files/d/x", "x");
       },
       "member files/d/x: its directory " + in("d") + " is not a directory in the package"},
      {"d/ and d/x, then d as a file", false,
       [](PackageBuilder& b) {
         b.dir("files/d/");
         b.file("files/d/x", "x");
         b.file("files/d", "file");
       },
       "member files/d replaces the directory " + in("d") + " that members before it lie in"},
      {"a hard link to a directory of the package", false,
       [](PackageBuilder& b) {
         b.dir("files/d/");
         // Linux refuses hard links to directories with EPERM. The same error is expected from the
         // check, with the target named before the link.
         b.hardlink("files/h", "files/d");
       },
       "link " + in("d") + " " + in("h") + ": Operation not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)removeAll(root);
    test::makeTree(root);
    if (c.emptyDirectoryInRoot)
      test::makeTree(in("d"));
    PackageBuilder b = withInfo();
    // A harmless leading member, which would be in the root if anything were laid down before the
    // conflict is found.
    b.file("files/first", "first");
    c.add(b);
    Outcome got = extract(b);

    ASSERT_FALSE(got.files);
    EXPECT_EQ(got.files.error().message(), c.error);
    EXPECT_EQ(got.out, "");
    // An empty directory that was there before must survive the refusal as well.
    EXPECT_EQ(listDir(root).value_or(Files{}), c.emptyDirectoryInRoot ? Files{"d"} : Files{});
  }
}

// Owners are not applied: what is laid down belongs to the running user and
// group. A set-ID bit is kept only for that owner, or a program recorded for
// another (uid 1000, a shadow group) would run with the installer's rights.
// New directories take their recorded mode exactly; existing ones keep theirs.
TEST_F(ExtractTest, AppliesRecordedModesAndSetIdBitsOnlyForTheOwnerTheEntryGets) {
  const uid_t me = ::geteuid();
  const gid_t myGroup = ::getegid();
  const uid_t other = me == 1000 ? 1001 : 1000;  // 0 and 1000 when run as root
  // Like the uid above, this must differ from the running group whatever it is, so 43 stands in
  // when the group is 42.
  const gid_t otherGroup = myGroup == 42 ? 43 : 42;
  struct Case {
    const char* what;
    bool directory;
    mode_t recorded;
    uid_t uid;
    gid_t gid;
    mode_t expected;
  };
  // Each set-ID bit is judged by its own owner: 06711 recorded for another user and group loses
  // both bits and becomes 0711, while 02755 with the matching group stays whole. The sticky bit
  // does not depend on the owner.
  const Case cases[] = {
      {"set-user-ID for the running user kept", false, 04755, me, myGroup, 04755},
      {"set-user-ID for another user dropped", false, 04755, other, myGroup, 0755},
      {"set-group-ID for another group dropped", false, 02755, me, otherGroup, 0755},
      {"set-group-ID for the file's group kept", false, 02755, me, myGroup, 02755},
      {"both for others dropped, the rest exact", false, 06711, other, otherGroup, 0711},
      {"sticky kept", false, 01644, other, otherGroup, 01644},
      {"new directory 1777", true, 01777, me, myGroup, 01777},
      {"new directory 0700", true, 0700, me, myGroup, 0700},
      {"new directory 2775 for another group", true, 02775, me, otherGroup, 0775},
      {"new directory 2775 for its own group", true, 02775, me, myGroup, 02775},
      {"new directory 0755", true, 0755, me, myGroup, 0755},
  };
  // With this mask a mode given just at creation would lose its group and other bits, 0755
  // becoming 0700. The expected values are thus reached by setting the mode explicitly.
  const mode_t oldMask = ::umask(077);  // whatever the umask
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PackageBuilder b = withInfo();
    if (c.directory)
      b.dir("files/made/", c.recorded).owner(c.uid, c.gid);
    else
      b.file("files/made", "data", c.recorded).owner(c.uid, c.gid);
    Outcome got = extract(b);
    ASSERT_TRUE(got.files) << got.files.error().message();
    EXPECT_EQ(statPath(in("made"))->st_mode & 07777, c.expected);
    // Needed between cases because an existing directory keeps its mode: the 0700 case would
    // otherwise still find 1777.
    ASSERT_TRUE(removeAll(in("made")));
  }

  test::makeTree(in("existing"));
  // chmod ignores the umask, so the starting mode is exactly 0750, different from the recorded
  // 01777 and from the 0700 the mask would leave.
  ASSERT_EQ(::chmod(in("existing").c_str(), 0750), 0);
  PackageBuilder b = withInfo();
  b.dir("files/existing/", 01777);
  ASSERT_TRUE(extract(b).files);
  EXPECT_EQ(statPath(in("existing"))->st_mode & 07777, 0750u) << "an existing directory changed";
  ::umask(oldMask);
}

}  // namespace
}  // namespace jux
