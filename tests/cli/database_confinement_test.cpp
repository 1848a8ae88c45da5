// The installed-package database lives inside the root and stays there: no
// member of a package may reach it, a link an administrator made to or
// through it resolves inside the root, a record that is a link (or whose
// list is one, or a FIFO) is a damaged record and never another package's,
// and installed/ may be a file system of its own. Alongside: members that
// name the root itself, directory members over things that are no
// directory, and directory entries that removal must leave alone.
//
// Every root lies in a watched directory beside a victim directory; after
// every step nothing outside the root has changed and every path a record
// lists exists in the root, looked up as a chroot would.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

namespace jux {
namespace {

using test::D;
using test::F;
using test::L;
using test::Member;

using test::CliOptions;
using test::CliResult;
using test::describeInRoot;
using test::existsInRoot;
using test::makeTree;
using test::PackageBuilder;
using test::readText;
using test::writeText;
using Names = std::vector<std::string>;

// A root in a watched directory, a victim directory beside it, and the
// package files and hook markers elsewhere.
class Sandbox {
 public:
  Sandbox() {
    makeTree(root);
    makeTree(outside + "/lib");
    writeText(outside + "/secret", "secret\n");
    writeText(outside + "/lib/data", "data\n");
    snapshot();
  }

  // Taken again when a row arranges more beside the root; compared after
  // every step.
  void snapshot() { outsideBefore_ = outsideState(); }
  std::string outsideState() const { return test::describeTree(watched.path(), root); }
  std::string rootState() const { return test::describeTree(root); }

  // The package file. Its pre hooks leave the marker hookMarker(name).
  std::string package(const std::string& name, const std::string& version,
                      const std::vector<Member>& members) {
    PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText({.name = name, .version = version}));
    const std::string touch = "touch '" + hookMarker(name) + "'\n";
    b.file("pre_install.sh", touch);
    b.file("pre_update.sh", touch);
    test::addMembers(b, members);
    const std::string path = packages / (name + "-" + std::to_string(++count_) + ".jux");
    b.write(path);
    return path;
  }

  std::string hookMarker(const std::string& name) const { return markers / ("ran-" + name); }

  CliResult jux(std::vector<std::string> args, const CliOptions& options = {}) {
    args.insert(args.begin() + 1, {"-R", root});
    return test::runJux(args, options);
  }
  CliResult install(const std::string& pkg) { return jux({"install", "-y", pkg}); }

  // Installs and expects success and the invariants; forced, over files
  // other packages own.
  void installOk(const std::string& name, const std::string& version,
                 const std::vector<Member>& members, bool force = false) {
    const std::string pkg = package(name, version, members);
    CliResult got = force ? jux({"install", "-y", "-f", pkg}) : install(pkg);
    EXPECT_EQ(got.status, 0) << "install " << name << " " << version << "\n" << got.out << got.err;
    expectInvariants();
  }

  // Removes and expects success, the invariants, and nothing of the package
  // left that nothing keeps.
  void removeOk(const std::string& name) {
    const Names files = test::recordedFiles(root, name).value_or(Names{});
    CliResult got = jux({"remove", "-y", name});
    EXPECT_EQ(got.status, 0) << "remove " << name << "\n" << got.out << got.err;
    EXPECT_FALSE(existsInRoot(root, "var/lib/jux/installed/" + name)) << "record of " << name;
    EXPECT_EQ(test::leftoversOf(root, files), Names{}) << "left of " << name;
    expectInvariants();
  }

  void expectInvariants() {
    EXPECT_EQ(outsideState(), outsideBefore_) << "something outside the root changed";
    EXPECT_EQ(test::listedButMissing(root), Names{}) << "the database lists what is not there";
  }

  std::string in(const std::string& rel) const { return root + "/" + rel; }

  test::TempDir watched;   // the root and the victim
  test::TempDir packages;  // package files
  test::TempDir markers;   // what the hooks leave
  const std::string root = watched / "root";
  const std::string outside = watched / "outside";

 private:
  std::string outsideBefore_;
  int count_ = 0;
};

using DatabaseConfinement = test::SuperuserTest;

// A package that ships the database's own path, as a link or as anything at
// or below var/lib/jux, is refused before anything happens: no hook, no
// payload, no record, the existing database untouched.
TEST_F(DatabaseConfinement, MembersAtTheDatabaseAreRefusedBeforeAnythingChanges) {
  struct Case {
    const char* fault;
    std::function<std::vector<Member>(const std::string& outside)> members;
  };
  const std::vector<Case> cases = {
      {"installed/ shipped as a link to a directory outside",
       [](auto& outside) { return std::vector{L("var/lib/jux/installed", outside)}; }},
      {"installed/ shipped as a link to a directory inside",
       [](auto&) { return std::vector{L("var/lib/jux/installed", "../../../srv")}; }},
      {"var/lib/jux shipped as a link to a directory outside",
       [](auto& outside) { return std::vector{L("var/lib/jux", outside)}; }},
      {"a record file shipped below installed/",
       [](auto&) {
         return std::vector{D("var/lib/jux/installed/evil/"),
                            F("var/lib/jux/installed/evil/info", "name: evil\n")};
       }},
      {"the database spelt through a climbing name",
       [](auto& outside) { return std::vector{L("usr/../var/lib/jux/installed", outside)}; }},
      {"var/lib/jux shipped as a directory", [](auto&) { return std::vector{D("var/lib/jux/")}; }},
  };
  // On a fresh root the link would redirect the first record outside; over an
  // existing database the member would replace it.
  for (bool withDatabase : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.fault) + (withDatabase ? ", over a database" : ", fresh root"));
      Sandbox s;
      Names records;
      if (withDatabase) {
        s.installOk("base", "1.0", {D("usr/"), D("usr/bin/"), F("usr/bin/base")});
        ASSERT_TRUE(pathExists(s.hookMarker("base")));
        records = {"base"};
      }
      std::vector<Member> members = {D("usr/"), D("usr/bin/"), F("usr/bin/tool"), D("var/"),
                                     D("var/lib/")};
      for (Member& m : c.members(s.outside))
        members.push_back(std::move(m));
      const std::string pkg = s.package("demo", "1.0", members);
      const std::string rootBefore = s.rootState();

      CliResult got = s.install(pkg);

      EXPECT_EQ(got.status, 1) << got.out;
      EXPECT_NE(got.err.find("var/lib/jux"), std::string::npos) << got.err;
      EXPECT_FALSE(pathExists(s.hookMarker("demo"))) << "the pre hook ran";
      EXPECT_EQ(s.rootState(), rootBefore) << "the root changed";
      EXPECT_FALSE(existsInRoot(s.root, "usr/bin/tool"));
      EXPECT_EQ(test::recordNames(s.root), records);
      s.expectInvariants();
    }
  }
}

// The database reached through a link of the root is the database all the
// same: a member or a hard-link target that resolves to it or below it is
// refused before anything happens, and the record it would have overwritten
// still lists the files it did.
TEST_F(DatabaseConfinement, MembersReachingTheDatabaseThroughALinkAreRefused) {
  struct Case {
    const char* fault;
    bool varLinked;  // var -> data/var, the database beneath it
    std::function<void(PackageBuilder&)> add;
  };
  const std::vector<Case> cases = {
      {"another record's files list through vl -> var/lib", false,
       [](PackageBuilder& b) { b.file("files/vl/jux/installed/base/files", "usr/\n"); }},
      {"a new record through vl -> var/lib", false,
       [](PackageBuilder& b) {
         b.dir("files/vl/jux/installed/evil/");
         b.file("files/vl/jux/installed/evil/info", "name: evil\n");
       }},
      {"the database itself through vl -> var/lib", false,
       [](PackageBuilder& b) { b.symlink("files/vl/jux", "/tmp"); }},
      {"a hard link to a record's files list through vl -> var/lib", false,
       [](PackageBuilder& b) {
         b.hardlink("files/usr/leak", "files/vl/jux/installed/base/files");
       }},
      {"another record's files list through var -> data/var", true,
       [](PackageBuilder& b) { b.file("files/data/var/lib/jux/installed/base/files", "usr/\n"); }},
      {"installed/ named through var -> data/var", true,
       [](PackageBuilder& b) { b.dir("files/data/var/lib/jux/installed/"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Sandbox s;
    if (c.varLinked) {
      makeTree(s.in("data/var/lib"));
      ASSERT_TRUE(makeSymlink("data/var", s.in("var")));
    } else {
      makeTree(s.in("var/lib"));
    }
    ASSERT_TRUE(makeSymlink("var/lib", s.in("vl")));
    s.installOk("base", "1.0", {D("usr/"), D("usr/bin/"), F("usr/bin/base")});
    const Names baseFiles = test::recordedFiles(s.root, "base").value_or(Names{});
    ASSERT_EQ(baseFiles, (Names{"usr/bin/base", "usr/bin/", "usr/"}));

    PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText({.name = "demo"}));
    b.file("pre_install.sh", "touch '" + s.hookMarker("demo") + "'\n");
    b.dir("files/usr/");
    b.file("files/usr/tool", "tool");
    c.add(b);
    const std::string pkg = s.packages / "demo.jux";
    b.write(pkg);
    s.snapshot();
    const std::string rootBefore = s.rootState();

    CliResult got = s.install(pkg);

    EXPECT_EQ(got.status, 1) << got.out;
    EXPECT_NE(got.err.find("lies in the package database"), std::string::npos) << got.err;
    EXPECT_FALSE(pathExists(s.hookMarker("demo"))) << "the pre hook ran";
    EXPECT_EQ(s.rootState(), rootBefore) << "the root changed";
    EXPECT_EQ(test::recordedFiles(s.root, "base").value_or(Names{}), baseFiles);
    s.removeOk("base");
  }
}

// An administrator's link to the database, or to a directory above it,
// is followed inside the root, as on a system booted from it: the database
// keeps working there, and the directory the link names on the host is
// never touched.
TEST_F(DatabaseConfinement, AnAdminsLinkToTheDatabaseResolvesInsideTheRoot) {
  struct Case {
    const char* fault;
    // Arranges the root; returns where the records land, relative to it.
    std::function<std::string(Sandbox&)> arrange;
  };
  const std::vector<Case> cases = {
      {"installed/ an absolute link to a directory outside the root",
       [](Sandbox& s) {
         makeTree(s.in("var/lib/jux"));
         makeTree(s.in(s.outside));  // the same path, inside the root
         EXPECT_TRUE(makeSymlink(s.outside, s.in("var/lib/jux/installed")));
         return s.outside.substr(1);
       }},
      {"installed/ a relative link climbing out of the root",
       [](Sandbox& s) {
         makeTree(s.in("var/lib/jux"));
         makeTree(s.in("outside"));
         EXPECT_TRUE(makeSymlink("../../../../outside", s.in("var/lib/jux/installed")));
         return std::string("outside");
       }},
      {"var an absolute link the way /var -> /data/var is made on small systems",
       [](Sandbox& s) {
         const std::string data = s.watched / "data/var";
         makeTree(data);  // on the host: must stay untouched
         writeText(data + "/host-file", "host\n");
         makeTree(s.in(data));
         EXPECT_TRUE(makeSymlink(data, s.in("var")));
         return data.substr(1) + "/lib/jux/installed";
       }},
      {"var/lib/jux a relative link inside the root",
       [](Sandbox& s) {
         makeTree(s.in("var/lib"));
         makeTree(s.in("srv/jux"));
         EXPECT_TRUE(makeSymlink("../../srv/jux", s.in("var/lib/jux")));
         return std::string("srv/jux/installed");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Sandbox s;
    const std::string records = c.arrange(s);
    s.snapshot();

    s.installOk("demo", "1.0", {D("usr/"), D("usr/bin/"), F("usr/bin/tool", "tool")});
    EXPECT_EQ(describeInRoot(s.root, records + "/demo/files"),
              "file usr/bin/tool\nusr/bin/\nusr/\n");
    EXPECT_EQ(describeInRoot(s.root, records + "/demo/info"),
              "file " + test::pkgInfoText({.name = "demo", .version = "1.0"}));
    EXPECT_EQ(describeInRoot(s.root, "usr/bin/tool"), "file tool");
    EXPECT_EQ(s.jux({"list", "-l"}).out, "demo\n");
    EXPECT_EQ(s.jux({"file", s.in("usr/bin/tool")}).out,
              "usr/bin/tool is managed by the following packages:\n- demo\n");

    s.removeOk("demo");
    EXPECT_EQ(describeInRoot(s.root, records), "dir");
    EXPECT_EQ(describeInRoot(s.root, "usr"), "absent");
    EXPECT_EQ(s.jux({"list", "-l"}).out, "No packages have been installed\n");
    s.expectInvariants();
  }
}

// An entry of installed/ that is a link, or whose files list is a link, is
// a damaged record: never read as the package it points at. Read as beta,
// an entry linked -> beta would make removing beta keep all of beta's files
// as shared, and removing "linked" would show and act on beta.
TEST_F(DatabaseConfinement, ALinkInTheDatabaseIsADamagedRecordNeverItsTarget) {
  struct Case {
    const char* fault;
    const char* name;  // the damaged record
    bool recordIsLink;
    std::function<void(const std::string& installed)> damage;
  };
  const std::vector<Case> cases = {
      {"record directory a relative link to another record", "linked", true,
       [](auto& installed) { EXPECT_TRUE(makeSymlink("beta", installed + "/linked")); }},
      {"record directory an absolute link to another record", "linked", true,
       [](auto& installed) {
         EXPECT_TRUE(makeSymlink("/var/lib/jux/installed/beta", installed + "/linked"));
       }},
      {"files list a relative link to another record's list", "gamma", false,
       [](auto& installed) {
         makeTree(installed + "/gamma");
         writeText(installed + "/gamma/info", test::pkgInfoText({.name = "gamma"}));
         EXPECT_TRUE(makeSymlink("../beta/files", installed + "/gamma/files"));
       }},
      {"files list an absolute link to another record's list", "gamma", false,
       [](auto& installed) {
         makeTree(installed + "/gamma");
         writeText(installed + "/gamma/info", test::pkgInfoText({.name = "gamma"}));
         EXPECT_TRUE(makeSymlink("/var/lib/jux/installed/beta/files", installed + "/gamma/files"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Sandbox s;
    s.installOk("beta", "1.0",
                {D("usr/"), D("usr/share/"), D("usr/share/beta/"), F("usr/share/beta/data"),
                 L("usr/share/beta/link", "data")});
    c.damage(s.in("var/lib/jux/installed"));
    s.snapshot();

    EXPECT_EQ(s.jux({"file", s.in("usr/share/beta/data")}).out,
              "usr/share/beta/data is managed by the following packages:\n- beta\n"
              "Package (" +
                  std::string(c.name) + ") has a damaged record: its files were not searched\n");
    if (c.recordIsLink) {
      const std::string missing = std::string("Package (") + c.name + ") could not be found\n";
      EXPECT_EQ(s.jux({"info", c.name}).out, missing);
      const std::string listed = s.jux({"list"}).out;
      EXPECT_NE(listed.find(missing), std::string::npos) << listed;
      EXPECT_NE(listed.find("name: beta"), std::string::npos) << listed;
      EXPECT_EQ(listed.find("name: beta"), listed.rfind("name: beta")) << listed;
      // Nothing to remove under that name, and beta is not shown for it.
      const std::string rootBefore = s.rootState();
      CliResult removed = s.jux({"remove", "-y", c.name});
      EXPECT_EQ(removed.status, 1) << removed.err;
      EXPECT_EQ(removed.out, missing);
      EXPECT_EQ(s.rootState(), rootBefore);
    }

    s.removeOk("beta");
    for (const char* gone : {"usr/share/beta/data", "usr/share/beta/link", "usr/share/beta"}) {
      EXPECT_EQ(describeInRoot(s.root, gone), "absent") << gone;
    }
  }
}

// A files list or info that is a FIFO, or an info that is a link, is a
// damaged record: every command that reads records ends; the damaged record
// owns nothing, file names it, and remove refuses it and leaves it and its
// files as they are.
TEST_F(DatabaseConfinement, ARecordEntryThatIsAFifoNeverBlocks) {
  struct Case {
    const char* command;
    const char* fifo;  // beta's entry made a FIFO ("info link": a link)
    std::function<CliResult(Sandbox&, const CliOptions&)> run;
    std::string out;  // when not empty, the exact output
    std::function<void(Sandbox&, const CliResult&)> check;
    int status = -1;  // when not -1, the exit status
  };
  const std::string named = "Package (beta) has a damaged record: its files were not searched\n";
  const auto untouched = [](Sandbox& s, auto&) {
    EXPECT_EQ(test::recordNames(s.root), (Names{"alpha", "beta", "omega"}));
    EXPECT_EQ(describeInRoot(s.root, "usr/beta/b"), "file data");
  };
  const CliOptions bounded{.wrapper = {"/usr/bin/timeout", "5"}};
  const std::vector<Case> cases = {
      {"file of another package's path", "files",
       [](Sandbox& s, auto& o) {
         return s.jux({"file", s.in("usr/alpha/a")}, o);
       },
       "usr/alpha/a is managed by the following packages:\n- alpha\n" + named, nullptr},
      {"file of the damaged package's path", "files",
       [](Sandbox& s, auto& o) {
         return s.jux({"file", s.in("usr/beta/b")}, o);
       },
       "usr/beta/b is not managed by any packages\n" + named, nullptr},
      {"file of the damaged package's path", "info link",
       [](Sandbox& s, auto& o) {
         return s.jux({"file", s.in("usr/beta/b")}, o);
       },
       "usr/beta/b is not managed by any packages\n" + named, nullptr},
      {"remove of the damaged package", "files",
       [](Sandbox& s, auto& o) {
         return s.jux({"remove", "-y", "beta"}, o);
       },
       "",
       [&](Sandbox& s, const CliResult& got) {
         untouched(s, got);
         EXPECT_NE(
             got.err.find("Error: damaged record: " + s.in("var/lib/jux/installed/beta/files") +
                          " is not a regular file\n"),
             std::string::npos)
             << got.err;
       },
       1},
      {"an install whose path the damaged record lists", "info link",
       [](Sandbox& s, auto& o) {
         return s.jux({"install", "-y", s.package("gamma", "1.0", {D("usr/"), F("usr/beta/b")})},
                      o);
       },
       "", nullptr, 0},
      {"remove of another package", "files",
       [](Sandbox& s, auto& o) {
         return s.jux({"remove", "-y", "alpha"}, o);
       },
       "", [](Sandbox& s, auto&) { EXPECT_EQ(describeInRoot(s.root, "usr/alpha"), "absent"); }},
      {"upgrade of another package with an obsolete file", "files",
       [](Sandbox& s, auto& o) {
         return s.jux({"install", "-y",
                       s.package("alpha", "2.0", {D("usr/"), D("usr/alpha/"), F("usr/alpha/a2")})},
                      o);
       },
       "",
       [](Sandbox& s, auto&) {
         EXPECT_EQ(describeInRoot(s.root, "usr/alpha/a"), "absent");
         EXPECT_EQ(describeInRoot(s.root, "usr/alpha/a2"), "file data");
       }},
      {"info of the damaged package", "info",
       [](Sandbox& s, auto& o) {
         return s.jux({"info", "beta"}, o);
       },
       "Package (beta) could not be found\n", nullptr},
      {"list", "info", [](Sandbox& s, auto& o) { return s.jux({"list"}, o); }, "",
       [](Sandbox&, const CliResult& got) {
         EXPECT_NE(got.out.find("Package (beta) could not be found\n"), std::string::npos)
             << got.out;
       }},
      {"install checking dependencies against every record", "info",
       [](Sandbox& s, auto& o) {
         PackageBuilder b;
         b.file("pkg.info", test::pkgInfoText({.name = "gamma", .depends = {"omega"}}));
         b.file("files/gamma", "gamma");
         b.write(s.packages / "gamma.jux");
         return s.jux({"install", "-y", s.packages / "gamma.jux"}, o);
       },
       "", [](Sandbox& s, auto&) { EXPECT_EQ(describeInRoot(s.root, "gamma"), "file gamma"); }},
      {"remove of the damaged package", "info",
       [](Sandbox& s, auto& o) {
         return s.jux({"remove", "-y", "beta"}, o);
       },
       "Package (beta) could not be found\n", untouched},
      {"remove of the damaged package", "info link",
       [](Sandbox& s, auto& o) {
         return s.jux({"remove", "-y", "beta"}, o);
       },
       "Package (beta) could not be found\n", untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + ", " + c.fifo + " a FIFO");
    Sandbox s;
    for (const char* name : {"alpha", "beta", "omega"}) {
      const std::string dir = std::string("usr/") + name + "/";
      s.installOk(name, "1.0", {D("usr/"), D(dir), F(dir + name[0])});
    }
    const std::string record = s.in("var/lib/jux/installed/");
    if (std::string_view(c.fifo) == "info link") {
      ASSERT_EQ(::rename((record + "beta/info").c_str(), (record + "../beta-info").c_str()), 0);
      ASSERT_EQ(::symlink("../../beta-info", (record + "beta/info").c_str()), 0);
    } else {
      const std::string entry = record + "beta/" + c.fifo;
      ASSERT_EQ(::unlink(entry.c_str()), 0);
      ASSERT_EQ(::mkfifo(entry.c_str(), 0644), 0);
    }

    CliResult got = c.run(s, bounded);

    if (got.status == 124) {
      ADD_FAILURE() << "timed out: the FIFO blocked";
      continue;
    }
    // A named package that cannot be found fails the run.
    const int status = c.status >= 0 ? c.status : c.out.ends_with("could not be found\n") ? 1 : 0;
    EXPECT_EQ(got.status, status) << got.out << got.err;
    if (!c.out.empty()) {
      EXPECT_EQ(got.out, c.out);
    }
    if (c.check)
      c.check(s, got);
    s.expectInvariants();
  }
}

// With installed/ a file system of its own, the record is staged on it:
// install, upgrade and remove all work, and nothing is left beside the
// records. The mount lives in a private namespace and goes with it.
TEST_F(DatabaseConfinement, InstalledOnItsOwnFileSystemInstallsUpgradesAndRemoves) {
  Sandbox s;
  const std::string v1 = s.package(
      "demo", "1.0", {D("usr/"), D("usr/bin/"), F("usr/bin/tool", "v1"), F("usr/bin/old", "old")});
  const std::string v2 =
      s.package("demo", "2.0", {D("usr/"), D("usr/bin/"), F("usr/bin/tool", "v2")});
  const std::string script =
      "set -u; db=\"$R/var/lib/jux/installed\"\n"
      "mkdir -p \"$db\" && mount -t tmpfs tmpfs \"$db\" || exit 99\n"
      "show() { echo \"[$1]\"; ls -A \"$db\"; cat \"$db/demo/files\" 2>/dev/null;"
      " ls -A \"$R/usr/bin\" 2>/dev/null; }\n"
      "\"$J\" install -y -R \"$R\" \"$1\" >/dev/null 2>>\"$T/err\" || echo \"v1 failed $?\"\n"
      "show v1\n"
      "\"$J\" install -y -R \"$R\" \"$2\" >/dev/null 2>>\"$T/err\" || echo \"v2 failed $?\"\n"
      "show v2; cat \"$R/usr/bin/tool\"; echo\n"
      "\"$J\" remove -y -R \"$R\" demo >/dev/null 2>>\"$T/err\" || echo \"remove failed $?\"\n"
      "show removed; ls -A \"$R\"";
  CliOptions options;
  options.extraEnv = {std::string("J=") + test::juxBinary(), "R=" + s.root,
                      "T=" + s.markers.path()};
  CliResult got = test::runProgram("/usr/bin/unshare",
                                   {"-m", "--", "/bin/sh", "-c", script, "sh", v1, v2}, options);

  ASSERT_NE(got.status, 99) << "could not mount: " << got.err;
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out,
            "[v1]\ndemo\nusr/bin/tool\nusr/bin/old\nusr/bin/\nusr/\nold\ntool\n"
            "[v2]\ndemo\nusr/bin/tool\nusr/bin/\nusr/\ntool\nv2\n"
            "[removed]\nvar\n");
  EXPECT_EQ(readText(s.markers / "err"), "");
}

// A member whose name cleans to the root itself names nothing a package may
// lay down: refused before anything changes, so an empty root stays an
// empty directory.
TEST_F(DatabaseConfinement, AMemberNamingTheRootItselfIsRefusedBeforeAnythingChanges) {
  const std::vector<Member> cases = {F("x/..", "x"), F(".", "x"), D("./"), D("x/../"),
                                     L("x/..", "elsewhere")};
  for (const Member& m : cases) {
    SCOPED_TRACE(std::string(1, m.kind) + " files/" + m.name);
    Sandbox s;
    const std::string pkg = s.package("demo", "1.0", {m});
    s.snapshot();

    CliResult got = s.install(pkg);

    EXPECT_EQ(got.status, 1) << got.out;
    EXPECT_NE(got.err.find(m.name), std::string::npos) << got.err;
    EXPECT_FALSE(pathExists(s.hookMarker("demo"))) << "the pre hook ran";
    EXPECT_EQ(describeInRoot(s.root, "."), "dir");
    EXPECT_EQ(listDir(s.root).value_or(Names{"?"}), Names{});
    s.expectInvariants();
  }
}

// A directory member where something stands that does not resolve, inside
// the root, to a directory is an error naming the path, found before
// anything changes. Skipped silently but recorded, it would have removal
// take the user's file later; followed through a link to a directory outside
// the root, it would put its contents there.
TEST_F(DatabaseConfinement, ADirectoryMemberOverANonDirectoryIsRefusedBeforeAnythingChanges) {
  struct Case {
    const char* fault;
    std::function<void(Sandbox&)> arrange;  // puts something at opt/thing
  };
  const std::vector<Case> cases = {
      {"a regular file", [](Sandbox& s) { writeText(s.in("opt/thing"), "user data\n"); }},
      {"a link to a regular file",
       [](Sandbox& s) {
         writeText(s.in("opt/file"), "user data\n");
         EXPECT_TRUE(makeSymlink("file", s.in("opt/thing")));
       }},
      {"an absolute link to a directory outside the root",
       [](Sandbox& s) { EXPECT_TRUE(makeSymlink(s.outside, s.in("opt/thing"))); }},
      {"a link that leads nowhere through a directory missing in the root",
       [](Sandbox& s) { EXPECT_TRUE(makeSymlink("missing/thing", s.in("opt/thing"))); }},
      {"a link that leads nowhere inside the database",
       [](Sandbox& s) {
         makeTree(s.in("var/lib/jux/installed"));
         EXPECT_TRUE(makeSymlink("../var/lib/jux/installed/evil", s.in("opt/thing")));
       }},
      {"a link in a loop",
       [](Sandbox& s) { EXPECT_TRUE(makeSymlink("thing", s.in("opt/thing"))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Sandbox s;
    makeTree(s.in("opt"));
    c.arrange(s);
    const std::string pkg =
        s.package("demo", "1.0",
                  {D("usr/"), F("usr/tool"), D("opt/"), D("opt/thing/"), F("opt/thing/planted")});
    s.snapshot();
    const std::string rootBefore = s.rootState();

    CliResult got = s.install(pkg);

    EXPECT_EQ(got.status, 1) << got.out;
    EXPECT_NE(got.err.find("opt/thing"), std::string::npos) << got.err;
    EXPECT_FALSE(pathExists(s.hookMarker("demo"))) << "the pre hook ran";
    EXPECT_EQ(s.rootState(), rootBefore) << "the root changed";
    EXPECT_EQ(test::recordNames(s.root), Names{});
    s.expectInvariants();
  }
}

// An administrator's link that leads nowhere inside the root (sbin ->
// usr/sbin once the last package listing usr/sbin/ is gone): a directory
// member at the link makes the directory where the link leads, inside the
// root, and keeps the link; the members below it land there.
TEST_F(DatabaseConfinement, ADirectoryMemberOverALinkThatLeadsNowhereMakesWhereItLeads) {
  struct Case {
    const char* fault;
    std::string link;  // at sbin
    std::string madeAt;
  };
  const std::vector<Case> cases = {
      {"the usr-merge link after its directory's last package left", "usr/sbin", "usr/sbin"},
      {"an absolute link", "/usr/sbin", "usr/sbin"},
      {"a link to a link", "s2", "usr/sbin"},
      {"a relative link climbing out of the root", "../../../sbin-real", "sbin-real"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Sandbox s;
    makeTree(s.in("usr"));
    ASSERT_TRUE(makeSymlink(c.link, s.in("sbin")));
    ASSERT_TRUE(makeSymlink("usr/sbin", s.in("s2")));
    s.snapshot();

    s.installOk("tools", "1.0", {D("sbin/"), F("sbin/tool", "tool")});
    EXPECT_EQ(describeInRoot(s.root, "sbin/tool"), "file tool");
    EXPECT_EQ(readLink(s.in("sbin")).value_or(""), c.link) << "the link was replaced";
    EXPECT_TRUE(pathExists(s.in(c.madeAt + "/tool")));

    s.removeOk("tools");
    EXPECT_EQ(readLink(s.in("sbin")).value_or(""), c.link) << "the link was removed";
  }
}

// An upgrade whose new version lists a directory where its old version had
// a link replaces its own obsolete link by that directory: what goes below
// it lands in it, not where the link led. A failure later in the payload
// leaves the link and the directory it led to as they were.
TEST_F(DatabaseConfinement, AnUpgradeReplacesItsOwnObsoleteLinkByTheDirectoryItNowLists) {
  const std::vector<Member> v1 = {D("dir/"), D("dir/realdir/"), F("dir/realdir/x", "old"),
                                  L("dir/symdir", "realdir")};
  const std::vector<Member> v2 = {
      D("dir/"),        D("dir/realdir/"),    F("dir/realdir/x", "new"),
      D("dir/symdir/"), D("dir/symdir/sub/"), F("dir/symdir/sub/y", "y")};
  {
    Sandbox s;
    s.installOk("demo", "1.0", v1);
    s.installOk("demo", "2.0", v2);
    EXPECT_EQ(describeInRoot(s.root, "dir/symdir"), "dir");
    EXPECT_EQ(describeInRoot(s.root, "dir/symdir/sub/y"), "file y");
    EXPECT_EQ(describeInRoot(s.root, "dir/realdir/sub"), "absent");
    EXPECT_EQ(describeInRoot(s.root, "dir/realdir/x"), "file new");
    auto names = listDir(s.in("dir"));
    EXPECT_EQ(names.value_or(Names{}), (Names{"realdir", "symdir"})) << "a temporary name stayed";
    s.removeOk("demo");
    EXPECT_EQ(describeInRoot(s.root, "dir"), "absent");
  }
  {
    SCOPED_TRACE("a later member fails");
    Sandbox s;
    s.installOk("demo", "1.0", v1);
    makeTree(s.in("data/sub"));
    std::vector<Member> failing = v2;
    failing.push_back(F("data", "over a directory that is not empty"));
    const std::string pkg = s.package("demo", "2.0", failing);

    CliResult got = s.install(pkg);

    EXPECT_EQ(got.status, 1) << got.out;
    EXPECT_NE(got.err.find("Directory not empty"), std::string::npos) << got.err;
    EXPECT_EQ(readLink(s.in("dir/symdir")).value_or(""), "realdir");
    EXPECT_EQ(listDir(s.in("dir")).value_or(Names{}), (Names{"realdir", "symdir"}));
    EXPECT_EQ(listDir(s.in("dir/realdir")).value_or(Names{}), Names{"x"});
    EXPECT_EQ(describeInRoot(s.root, "dir/realdir/x"), "file old");
    EXPECT_EQ(test::recordedFiles(s.root, "demo").value_or(Names{}),
              (Names{"dir/symdir", "dir/realdir/x", "dir/realdir/", "dir/"}));
    s.expectInvariants();
  }
}

// Where a link to a directory stands (usr-merge's lib -> usr/lib), a
// directory member at the link's path is fine: the link stays, the contents
// land where the link leads inside the root, and removal keeps the link.
TEST_F(DatabaseConfinement, ADirectoryMemberOverALinkToADirectoryGoesThroughIt) {
  struct Case {
    const char* fault;
    // Makes lib; returns the directory it leads to, relative to the root.
    std::function<std::string(Sandbox&)> arrange;
  };
  const std::vector<Case> cases = {
      {"relative link",
       [](Sandbox& s) {
         makeTree(s.in("usr/lib"));
         EXPECT_TRUE(makeSymlink("usr/lib", s.in("lib")));
         return std::string("usr/lib");
       }},
      {"absolute link, whose target exists outside the root too",
       [](Sandbox& s) {
         makeTree(s.in(s.outside + "/lib"));
         EXPECT_TRUE(makeSymlink(s.outside + "/lib", s.in("lib")));
         return s.outside.substr(1) + "/lib";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Sandbox s;
    const std::string target = c.arrange(s);
    const std::string link = describeInRoot(s.root, "lib");
    s.snapshot();

    s.installOk("zlib", "1.0", {D("lib/"), F("lib/libz.so.1", "z")});
    EXPECT_EQ(describeInRoot(s.root, "lib"), link);
    EXPECT_EQ(describeInRoot(s.root, target + "/libz.so.1"), "file z");

    s.removeOk("zlib");
    EXPECT_EQ(describeInRoot(s.root, "lib"), link);
    EXPECT_EQ(describeInRoot(s.root, target), "dir");
    EXPECT_EQ(describeInRoot(s.root, target + "/libz.so.1"), "absent");
  }
}

// Removal takes a recorded directory only when it is a directory nobody
// else lists or reaches: not a file or link that now stands at its path,
// and not an empty directory another record still lists, in any spelling.
TEST_F(DatabaseConfinement, RemovalLeavesADirectoryEntryThatIsNoLongerItsOwn) {
  struct Case {
    const char* fault;
    std::function<void(Sandbox&)> arrange;  // installs; the last step removes "a"
    const char* path;
    std::string expected;  // describeInRoot of path after "a" is removed
  };
  const std::vector<Case> cases = {
      {"another package shipped a file where the directory was",
       [](Sandbox& s) {
         s.installOk("a", "1.0", {D("dir/")});
         s.installOk("b", "1.0", {D("dir/")});
         s.installOk("b", "2.0", {F("dir", "b's file")}, true);
       },
       "dir", "file b's file"},
      {"the administrator made the directory a usr-merge link",
       [](Sandbox& s) {
         s.installOk("a", "1.0", {D("usr/"), D("usr/sbin/"), D("sbin/")});
         ASSERT_TRUE(removePath(s.in("sbin")));
         ASSERT_TRUE(makeSymlink("usr/sbin", s.in("sbin")));
       },
       "sbin", "link usr/sbin"},
      {"another package lists the empty directory too",
       [](Sandbox& s) {
         s.installOk("a", "1.0", {D("srv/"), D("srv/empty/")});
         s.installOk("b", "1.0", {D("srv/"), D("srv/empty/")});
       },
       "srv/empty", "dir"},
      {"another package reaches the empty directory through a link",
       [](Sandbox& s) {
         s.installOk("a", "1.0", {D("srv/"), D("srv/empty/")});
         ASSERT_TRUE(makeSymlink("srv", s.in("data")));
         s.installOk("b", "1.0", {D("data/"), D("data/empty/")});
       },
       "srv/empty", "dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Sandbox s;
    c.arrange(s);

    s.removeOk("a");
    EXPECT_EQ(describeInRoot(s.root, c.path), c.expected);
  }
}

}  // namespace
}  // namespace jux
