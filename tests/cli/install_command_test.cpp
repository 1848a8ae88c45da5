/*
 * Runs the install subcommand against a root in a temporary directory and checks its exit status,
 * its output, the files laid down and the record in the database. The tests build package files,
 * hand them over with flags and piped answers, then read the tree back. The fixture creates the
 * empty database before any command runs, and tests that install twice build on the record left by
 * the first run. Its install and update hooks print their own names, so their place in the output
 * shows when they ran. The last test fills a small file system mounted in a private namespace.
 */
#include <gtest/gtest.h>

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
using test::PkgInfoFields;
using test::readText;
using test::runJux;
using Names = std::vector<std::string>;

::testing::AssertionResult Contains(const std::string& text, const std::string& part) {
  // Returns a result and not a bool, so that a failed expectation prints the text searched and the
  // part that was not found.
  if (text.find(part) != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "'" << part << "' not found in:\n" << text;
}

::testing::AssertionResult Lacks(const std::string& text, const std::string& part) {
  if (text.find(part) == std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "'" << part << "' found in:\n" << text;
}

// A hook that reports that it ran, where, and with which package variables.
std::string reportingHook(const std::string& name) {
  // The variables are escaped from C++ only, not from the shell: they are expanded when the hook
  // runs, so the line shows the directory and the environment the hook was really given.
  return "echo \"" + name + " ran in $PWD for $JUX_PKG_NAME $JUX_PKG_VERSION $JUX_ROOT\"\n";
}

// The record of a package is a directory below the database. The path helpers and installed() look
// at it directly and not through the command, so a fault in how the command reads records cannot
// hide one in how it writes them.
class InstallCommandTest : public test::SuperuserTest {
 protected:
  // An empty database: without one, every dependency counts as satisfied.
  InstallCommandTest() { test::makeTree(database); }

  // A package with the four install and update hooks, the post_remove.sh
  // hook and the given payload members; returns its path.
  std::string package(const PkgInfoFields& fields, const std::function<void(PackageBuilder&)>& add,
                      bool hooks = true) {
    PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText(fields));
    // Tests that compare output closely, or have no interest in hooks, pass false to keep the hook
    // lines out of it.
    if (hooks) {
      for (const char* hook :
           {"pre_install.sh", "post_install.sh", "pre_update.sh", "post_update.sh"}) {
        b.file(hook, reportingHook(hook));
      }
      // Carries the version in its text, so the copy kept in the record tells which version it
      // came from.
      b.file("post_remove.sh", "echo removed " + fields.version + "\n");
    }
    add(b);
    // The counter keeps two packages of the same name and version apart, as in the reinstall test,
    // where the second would otherwise overwrite the first.
    const std::string path =
        tmp / (fields.name + "-" + fields.version + "-" + std::to_string(++packages_) + ".jux");
    b.write(path);
    return path;
  }

  // The smallest package that installs: one file and no hooks. Two of these with different names
  // still share the path "hello", so a second one would run into the file of the first.
  std::string simplePackage(const PkgInfoFields& fields = {}) {
    return package(
        fields, [](PackageBuilder& b) { b.file("files/hello", "hi"); }, false);
  }

  // By default -y answers the questions. A test of the questions passes empty flags and puts the
  // answers into input, one per line; with no input the command meets the end of input at the
  // first question.
  CliResult install(const std::vector<std::string>& files, const std::string& input = "",
                    std::vector<std::string> flags = {"-y"}) {
    std::vector<std::string> args = {"install", "-R", root};
    args.insert(args.end(), flags.begin(), flags.end());
    args.insert(args.end(), files.begin(), files.end());
    CliOptions options;
    options.input = input;
    return runJux(args, options);
  }

  // The block printed for each package before anything is decided about it. Tests append the line
  // they expect next, which also pins that nothing comes between.
  std::string display(const PkgInfoFields& f) const {
    return "----------------\nname: " + f.name + "\ndescription: " + f.description +
           "\nversion: " + f.version + "\narchitecture: " + f.arch + "\ntype: " + f.type +
           "\n----------------\n";
  }

  std::string in(const std::string& rel) const { return root + "/" + rel; }
  std::string recordOf(const std::string& entry, const std::string& name = "demo") const {
    return in("var/lib/jux/installed/" + name + "/" + entry);
  }
  // Asks only whether the directory of the record exists, not whether the record can be read. The
  // command is stricter: an empty directory counts as not installed there.
  bool installed(const std::string& name = "demo") const {
    return pathExists(in("var/lib/jux/installed/" + name));
  }

  test::TempDir tmp;
  const std::string root = tmp / "root";
  // Lies inside the root, so creating the database creates the root as well.
  const std::string database = root + "/var/lib/jux/installed";
  int packages_ = 0;
};

TEST_F(InstallCommandTest, InstallsRecordsAndRunsTheInstallHooks) {
  PkgInfoFields v1{.version = "1.0"};
  std::string pkg = package(v1, [](PackageBuilder& b) {
    b.dir("files/usr/");
    b.dir("files/usr/bin/");
    b.file("files/usr/bin/tool", "tool", 0755);
  });
  CliResult got = install({pkg});

  ASSERT_EQ(got.status, 0) << got.err;
  // The whole output is compared, which fixes the order of the run: the pre hook before the first
  // directory, the post hook after the last file. Both hooks see the root as their working
  // directory and in JUX_ROOT.
  EXPECT_EQ(got.out,
            display(v1) + "Warning: Operating in " + root + "\n" + "pre_install.sh ran in " + root +
                " for demo 1.0 " + root + "\n" + "Creating Directory: " + in("usr") + "\n" +
                "Creating Directory: " + in("usr/bin") + "\n" +
                "Creating File: " + in("usr/bin/tool") + "\n" + "post_install.sh ran in " + root +
                " for demo 1.0 " + root + "\n" + "Package (demo) was successfully installed!\n");
  // Contents stand above the directory that holds them, so going through the list from the top
  // empties a directory before reaching it. Directories keep their final slash.
  EXPECT_EQ(readText(recordOf("files")), "usr/bin/tool\nusr/bin/\nusr/\n");
  EXPECT_EQ(readText(recordOf("info")), test::pkgInfoText(v1));
  EXPECT_EQ(readText(recordOf("post_remove.sh")), "echo removed 1.0\n");
  // Nothing may stay beside the database once the run is over, neither a journal nor a
  // half-written record.
  EXPECT_EQ(listDir(in("var/lib/jux")).value_or(Names{}), Names{"installed"});
}

TEST_F(InstallCommandTest, ReinstallRunsTheUpdateHooksAndRemovesNothing) {
  // Both packages have the same version and payload. A record of the same name is enough to choose
  // the update hooks; the version need not have changed.
  auto payload = [](PackageBuilder& b) { b.file("files/a", "a"); };
  ASSERT_EQ(install({package({}, payload)}).status, 0);
  CliResult got = install({package({}, payload)});

  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(Contains(got.out, "pre_update.sh ran in " + root));
  EXPECT_TRUE(Contains(got.out, "post_update.sh ran in " + root));
  // The shortened name matches pre_install.sh and post_install.sh alike.
  EXPECT_TRUE(Lacks(got.out, "_install.sh"));
  EXPECT_TRUE(Lacks(got.out, "Removing"));
}

TEST_F(InstallCommandTest, UpgradeSweepsObsoleteFilesBeforeThePostHook) {
  ASSERT_EQ(install({package({.version = "1.0"},
                             [](PackageBuilder& b) {
                               b.dir("files/usr/");
                               b.file("files/usr/old", "old");
                               b.file("files/usr/lib", "file");
                             })})
                .status,
            0);
  // Built by hand because package() would add post_remove.sh again. Version 2.0 has to come
  // without it to show that the copy from version 1.0 leaves the record.
  PackageBuilder v2;
  v2.file("pkg.info", test::pkgInfoText({.version = "2.0"}));
  v2.file("post_update.sh", reportingHook("post_update.sh"));
  v2.dir("files/usr/");
  v2.file("files/usr/new", "new");
  v2.write(tmp / "v2.jux");
  CliResult got = install({tmp / "v2.jux"});

  ASSERT_EQ(got.status, 0) << got.err;
  // The new file comes first, then the sweep, then the hook, so the post hook already sees the
  // tree without the old files. The directory usr is in both versions and is not removed.
  EXPECT_TRUE(Contains(got.out, "Creating File: " + in("usr/new") + "\n" +
                                    "Removing obsolete files\n" + "Removing: " + in("usr/old") +
                                    "\n" + "Removing: " + in("usr/lib") + "\n" +
                                    "post_update.sh ran in "));
  EXPECT_FALSE(pathExists(in("usr/old")));
  EXPECT_EQ(readText(recordOf("files")), "usr/new\nusr/\n");
  EXPECT_FALSE(pathExists(recordOf("post_remove.sh"))) << "hooks of the old version survived";
  EXPECT_EQ(listDir(in("var/lib/jux")).value_or(Names{}), Names{"installed"});
}

// An upgrade that drops a path another package also lists (installed over
// it with -f) must leave it: the file is that package's too.
TEST_F(InstallCommandTest, UpgradeKeepsAnObsoletePathAnotherPackageLists) {
  // Used for both packages, so each of them lists etc/ and etc/shared.conf. Only the file is a
  // conflict, and it is why the first install of demo below needs -f.
  auto shipsShared = [](PackageBuilder& b) {
    b.dir("files/etc/");
    b.file("files/etc/shared.conf", "shared");
  };
  ASSERT_EQ(install({package({.name = "other"}, shipsShared, false)}).status, 0);
  ASSERT_EQ(install({package(
                        {.version = "1.0"},
                        [&](PackageBuilder& b) {
                          shipsShared(b);
                          b.file("files/etc/own.conf", "own");
                        },
                        false)},
                    "", {"-y", "-f"})
                .status,
            0);
  // Version 2.0 has only "hello", which makes all three old paths obsolete: etc/, etc/shared.conf
  // and etc/own.conf.
  CliResult got = install({simplePackage({.version = "2.0"})});

  ASSERT_EQ(got.status, 0) << got.err;
  // The success line follows directly after the one removal, so neither the shared file nor the
  // directory etc was touched: the other package lists both.
  EXPECT_TRUE(Contains(got.out, "Removing obsolete files\nRemoving: " + in("etc/own.conf") +
                                    "\nPackage (demo) was successfully installed!\n"));
  EXPECT_EQ(readText(in("etc/shared.conf")), "shared");
  EXPECT_EQ(readText(recordOf("files")), "hello\n");
}

// The old version's directory entry "opt/x/" and the new version's file
// "opt/x" are one path: the upgrade must not sweep away the new file.
TEST_F(InstallCommandTest, UpgradeKeepsAFileWhereTheOldVersionHadADirectory) {
  ASSERT_EQ(install({package(
                        {.version = "1.0"},
                        [](PackageBuilder& b) {
                          b.dir("files/opt/");
                          b.dir("files/opt/x/");
                        },
                        false)})
                .status,
            0);
  CliResult got = install({package(
      {.version = "2.0"},
      [](PackageBuilder& b) {
        b.dir("files/opt/");
        b.file("files/opt/x", "now a file");
      },
      false)});

  ASSERT_EQ(got.status, 0) << got.err;
  // The heading is followed at once by the success line: the old entry was looked at and nothing
  // was removed. Compared as text, "opt/x/" is missing from the new list and would be deleted,
  // taking the new file with it.
  EXPECT_TRUE(
      Contains(got.out, "Removing obsolete files\nPackage (demo) was successfully installed!\n"))
      << got.out;
  EXPECT_EQ(readText(in("opt/x")), "now a file");
  EXPECT_EQ(readText(recordOf("files")), "opt/x\nopt/\n");
}

TEST_F(InstallCommandTest, KeptFileStaysAndIsStillOwned) {
  // The member has the prefix files/, while the keep list below names the path as it is in the
  // root, without it.
  auto payload = [](PackageBuilder& b) { b.file("files/app.conf", "default"); };
  ASSERT_EQ(install({package({.keep = {"app.conf"}}, payload)}).status, 0);
  // Stands for a change made by the user between the two versions. It also lets the test tell a
  // kept file from one written again with the default content.
  test::writeText(in("app.conf"), "edited");
  CliResult got = install({package({.version = "1.1", .keep = {"app.conf"}}, payload)});

  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(Contains(got.out, "Skipping File: " + in("app.conf") +
                                    "(File is configured to be kept during installs/updates)\n"));
  EXPECT_EQ(readText(in("app.conf")), "edited");
  // A skipped file still has to be in the new record. Left out, it would no longer belong to the
  // package, and a removal would not know of it.
  EXPECT_EQ(readText(recordOf("files")), "app.conf\n");
}

TEST_F(InstallCommandTest, FailingPreHookLaysNothingDown) {
  PackageBuilder b;
  b.file("pkg.info", test::pkgInfoText({}));
  // The status is unusual on purpose: it has to come back in the error message, which shows that
  // the hook's own status is passed on.
  b.file("pre_install.sh", "exit 3\n");
  b.file("files/a", "a");
  b.write(tmp / "bad.jux");
  CliResult got = install({tmp / "bad.jux"});

  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(test::maskTimestamp(got.err),
            "<time> Could not install package\nError: pre_install.sh of package (demo) failed: "
            "exit status 3\n");
  // The file and the record are checked apart, as either could be left behind without the other.
  EXPECT_FALSE(pathExists(in("a")));
  EXPECT_FALSE(installed());
}

// The package is installed: the message says so, not that it could not be.
TEST_F(InstallCommandTest, FailingPostHookStillLeavesThePackageRecorded) {
  PackageBuilder b;
  b.file("pkg.info", test::pkgInfoText({}));
  b.file("post_install.sh", "exit 4\n");
  b.file("files/a", "a");
  b.write(tmp / "bad.jux");
  CliResult got = install({tmp / "bad.jux"});

  // The run still fails, although the files and the record stay: a script that calls the command
  // has to learn that the hook did not finish.
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(test::maskTimestamp(got.err),
            "<time> Package (demo) was installed, but its post hook failed\n"
            "Error: post_install.sh of package (demo) failed: exit status 4\n");
  EXPECT_EQ(readText(in("a")), "a");
  EXPECT_EQ(readText(recordOf("files")), "a\n");
}

TEST_F(InstallCommandTest, ChecksSkipAPackageUnlessForced) {
  struct Case {
    PkgInfoFields fields;
    std::string line;
  };
  // The second case shows that the architecture is compared with its case: "Any" counts as a
  // different one. The third has two missing dependencies, to show that the message lists them
  // all, joined by a comma.
  const std::vector<Case> cases = {
      {{.arch = "not-this-machine"},
       "skipping... cannot install a package with a different architecture\n"},
      {{.arch = "Any"}, "skipping... cannot install a package with a different architecture\n"},
      {{.depends = {"a", "b"}},
       "skipping... cannot install package (demo) due to missing dependencies: a, b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string pkg = simplePackage(c.fields);
    CliResult skipped = install({pkg});
    EXPECT_EQ(skipped.status, 1) << skipped.err;
    // The line comes straight after the package's block, so the package is skipped before the root
    // is announced and before any question.
    EXPECT_TRUE(skipped.out.ends_with("----------------\n" + c.line)) << skipped.out;
    EXPECT_FALSE(installed());

    // The same file goes in with -f, so it was the check that stopped it and not a fault in the
    // package.
    CliResult forced = install({pkg}, "", {"-y", "-f"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(Contains(forced.out, "Package (demo) was successfully installed!\n"));
    EXPECT_TRUE(installed());
    (void)removeAll(root);
    // The database has to be made again along with the root: without one, missing dependencies
    // would count as satisfied and the next case would not be skipped.
    test::makeTree(database);
  }
}

TEST_F(InstallCommandTest, ALaterFileIsHandledAfterAnEarlierOneIsSkipped) {
  // One run takes both files. The first has a dependency that no record satisfies, the second has
  // none.
  CliResult got = install({simplePackage({.name = "first", .depends = {"missing"}}),
                           simplePackage({.name = "second"})});
  ASSERT_EQ(got.status, 1) << got.err;  // the skipped one fails the run
  EXPECT_TRUE(Contains(got.out, "due to missing dependencies: missing\n"));
  EXPECT_TRUE(Contains(got.out, "Package (second) was successfully installed!\n"));
  EXPECT_FALSE(installed("first"));
  EXPECT_TRUE(installed("second"));
}

TEST_F(InstallCommandTest, ConfirmationAnswersPipedForSeveralPackages) {
  struct Case {
    std::string answer;
    bool accepted;
  };
  // Blanks around the answer and its case do not matter, but the word has to be complete: "ye" and
  // "yep" are both refused. An empty line takes the default, which is no.
  const std::vector<Case> cases = {{"Y", true},        {"yes", true}, {"YES", true},
                                   {"  yes \t", true}, {"", false},   {"ye", false},
                                   {"yep", false},     {"1", false},  {"n", false}};
  std::vector<std::string> files;
  std::string input;
  // Package i gets answer i, since the questions come in the order of the arguments. Each package
  // has a file of its own name; with a shared path the later ones would be refused for a conflict
  // and not for their answer.
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "p" + std::to_string(i);
    files.push_back(package(
        {.name = name}, [&](PackageBuilder& b) { b.file("files/" + name, "hi"); }, false));
    input += cases[i].answer + "\n";
  }
  CliResult got = install(files, input, {});
  ASSERT_EQ(got.status, 0) << got.err;  // declining is no failure
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string name = "p" + std::to_string(i);
    EXPECT_EQ(installed(name), cases[i].accepted) << "answer '" << cases[i].answer << "'";
    if (!cases[i].accepted) {
      // The input is piped and not echoed, so the reply follows on the same line as the question.
      EXPECT_TRUE(Contains(got.out,
                           "Do you wish to install this package? [y\\N] Skipping "
                           "package (" +
                               name + ")...\n"));
    }
  }
}

TEST_F(InstallCommandTest, EndOfInputDeclines) {
  // There is not even an empty line to read. The end of input has to count as no; asking again
  // would never finish.
  CliResult got = install({simplePackage()}, "", {});
  EXPECT_EQ(got.status, 0);
  EXPECT_TRUE(got.out.ends_with("[y\\N] Skipping package (demo)...\n"));
  EXPECT_FALSE(installed());
}

TEST_F(InstallCommandTest, ComparesVersionsWithTheInstalledCopy) {
  struct Case {
    std::string installedVersion;
    std::string fileVersion;
    std::string lines;
  };
  // The parts are compared as numbers: 10 is greater than 9, so going from 1.10 to 1.9 is a
  // downgrade, while as text "1.10" sorts before "1.9". A version with a further part is newer, as
  // in 1.0 and 1.0.1.
  const std::vector<Case> cases = {
      {"1.10", "1.9",
       "This file contains an older version of this package (1.10 -> 1.9)\n"
       "Do you wish to downgrade this package? (Not recommended) [y\\N] "},
      {"1.0", "1.0.1",
       "This file contains a newer version of this package (1.0 -> 1.0.1)\n"
       "Do you wish to update this package? [y\\N] "},
      {"1.9", "1.10",
       "This file contains a newer version of this package (1.9 -> 1.10)\n"
       "Do you wish to update this package? [y\\N] "},
      {"1.0", "1.0",
       "This package is already installed on the system and is up to date\n"
       "Do you wish to reinstall this package? [y\\N] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.installedVersion + " -> " + c.fileVersion);
    // The package of the round before is still installed, so from the second round on this is
    // itself an upgrade or downgrade, which -y accepts without a question.
    ASSERT_EQ(install({simplePackage({.version = c.installedVersion})}).status, 0);
    PkgInfoFields file{.version = c.fileVersion};
    CliResult got = install({simplePackage(file)}, "y\n", {});
    EXPECT_EQ(got.status, 0) << got.err;
    // The first file follows directly after the question, so one "y" was enough and nothing else
    // was asked.
    EXPECT_TRUE(Contains(got.out, display(file) + "Warning: Operating in " + root + "\n" + c.lines +
                                      "Creating File: "));
    EXPECT_EQ(readText(recordOf("info")), test::pkgInfoText(file));
  }
}

TEST_F(InstallCommandTest, UnreadableRecordCountsAsNotInstalled) {
  // A directory with nothing in it: the name is in the database, but there is no version to
  // compare with.
  test::makeTree(in("var/lib/jux/installed/demo"));
  CliResult got = install({simplePackage()}, "n\n", {});
  // The question is the one for a new package, with no line about versions before it, and the
  // broken record is not reported as an error.
  EXPECT_TRUE(got.out.ends_with("Operating in " + root +
                                "\nDo you wish to install this package? [y\\N] Skipping package "
                                "(demo)...\n"))
      << got.out;
}

// Runs as an ordinary user, which the suite itself may be.
class InstallByOrdinaryUser : public InstallCommandTest {
 protected:
  // Replaces the inherited SetUp with nothing, so that it does not run for this class. The command
  // itself is started as nobody below, whoever runs the suite.
  void SetUp() override {}
};

TEST_F(InstallByOrdinaryUser, IsRefusedWithStatusOne) {
  // The list without files shows that the user is checked before the arguments: as root the same
  // call says that no files were given.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"install"}, {"install", "-y", simplePackage()}}) {
    CliOptions options;
    options.asNobody = true;
    CliResult got = runJux(args, options);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "This subcommand needs to be run with superuser permissions\n");
  }
  EXPECT_FALSE(installed());
}

TEST_F(InstallCommandTest, NoFilesGiven) {
  CliResult got = runJux({"install", "-y"});
  // Nothing to do is no failure, unlike a file that is named and cannot be read.
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "No files were given to install\n");
}

TEST_F(InstallCommandTest, PackagesThatCannotBeInstalledFailBeforeAnyHook) {
  struct Case {
    PkgInfoFields fields;
    std::string error;
  };
  // The two fail at different steps: the name is refused while the package is read, the type only
  // when the installation begins. The type is compared with its case, so "Binary" is unknown.
  const std::vector<Case> cases = {
      {{.name = ".."},
       "Could not read package\nError: the name field must be one file name: no \"/\" or NUL, "
       "not \".\" or \"..\""},
      {{.type = "Binary"}, "Could not install package\nError: Unknown package type: Binary"},
  };
  for (const Case& c : cases) {
    std::string pkg = package(c.fields, [](PackageBuilder& b) { b.file("files/a", "a"); });
    CliResult got = install({pkg});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(test::maskTimestamp(got.err), "<time> " + c.error + "\n");
    // These packages carry the fixture's hooks, and each of those would print "ran in", so the
    // missing text shows that none was started.
    EXPECT_TRUE(Lacks(got.out, "ran in"));
    EXPECT_FALSE(pathExists(in("a")));
    // A listing that fails yields "?" and not an empty list, which would look like the empty
    // database expected here.
    EXPECT_EQ(listDir(database).value_or(Names{"?"}), Names{});
  }
}

TEST_F(InstallCommandTest, MissingOrBrokenPackageFiles) {
  CliResult missing = install({tmp / "nothing.jux"});
  EXPECT_EQ(missing.status, 1);
  // Only the beginning is compared; the reason after "Error: " is left open.
  EXPECT_TRUE(Contains(test::maskTimestamp(missing.err), "<time> Could not read package\nError: "));

  PackageBuilder b;
  // A readable package whose description has a name and nothing more, so it fails for its missing
  // fields and not as a broken archive.
  b.file("pkg.info", "name: demo\n");
  b.write(tmp / "incomplete.jux");
  CliResult incomplete = install({tmp / "incomplete.jux"});
  EXPECT_EQ(incomplete.status, 1);
  EXPECT_TRUE(Contains(incomplete.err, "Could not read package\nError: "));
}

TEST_F(InstallCommandTest, OffersASourcePackagesScriptDefaultYes) {
  PkgInfoFields fields{.type = "source"};
  std::string pkg = package(
      fields, [](PackageBuilder& b) { b.file("source.sh", "build() { make; }"); }, false);
  const std::string prompt = "Would you like to view the source.sh file of this package? [Y\\n] ";
  const std::string confirm = "Do you wish to build this package? [y\\N] ";

  // The two questions have opposite defaults. The empty line takes the yes of the first and shows
  // the script, then "no" declines the build.
  CliResult shown = install({pkg}, "\nno\n", {});
  EXPECT_EQ(shown.status, 0) << shown.err;
  // The script has no line feed at its end, yet the closing mark has to start on a line of its
  // own.
  EXPECT_TRUE(Contains(shown.out, prompt + "build() { make; }\n-------EOF-------\n" + confirm +
                                      "Skipping package (demo)...\n"));

  CliResult declined = install({pkg}, " No\nn\n", {});
  // The second question follows directly after the first, so the script was not shown. The blank
  // and the capital in " No" make no difference, as with the other answers.
  EXPECT_TRUE(Contains(declined.out, prompt + confirm + "Skipping package (demo)...\n"));
}

// A full disk while the installation writes to the database must leave the
// old record whole, and nothing of the new version. The journal is what meets
// the full disk first.
TEST_F(InstallCommandTest, FailedRecordWriteKeepsThePreviousRecord) {
  std::string v1 = simplePackage({.version = "1.0"});
  // The 2000 paths, f0 to f1999, take 10890 bytes with their line feeds, far more than the record
  // of version 1.0. The files are empty and lie outside the small file system, so only the writes
  // to the database run out of space.
  std::string v2 = package(
      {.version = "2.0"},
      [](PackageBuilder& b) {
        for (int i = 0; i < 2000; ++i)
          b.file("files/f" + std::to_string(i), "");
      },
      false);
  // The mount covers only var/lib/jux, and the error file goes one level up, where there is still
  // room. dd writes until the disk is full and then fails, which "|| true" keeps from ending the
  // script under set -e; the "if" does the same for the second install. sed prints only the text
  // after "Error: " and masks the number in a temporary name.
  const std::string script =
      "set -e; db=\"$2/var/lib/jux\"; mkdir -p \"$db\"; mount -t tmpfs -o size=64k tmpfs \"$db\";"
      "\"$1\" install -y -R \"$2\" \"$3\" >/dev/null;"
      "dd if=/dev/zero of=\"$db/filler\" bs=4k 2>/dev/null || true;"
      "if \"$1\" install -y -R \"$2\" \"$4\" >/dev/null 2>\"$db/../err\"; then echo v2 installed; "
      "fi;"
      "sed -n 's/tmp-[0-9]*/tmp-PID/; s/^Error: //p' \"$db/../err\";"
      "cat \"$db/installed/demo/files\"; ls -A \"$db\"";
  // The "sh" after the script fills $0, so the binary is $1, the root $2 and the two packages $3
  // and $4.
  CliResult got = test::runProgram("/usr/bin/unshare", {"-m", "--", "/bin/sh", "-c", script, "sh",
                                                        test::juxBinary(), root, v1, v2});
  ASSERT_EQ(got.status, 0) << got.err;
  // After the error comes the old file list, "hello", and then the directory: the filler and the
  // database, with no journal left over. "v2 installed" would stand first if the second run had
  // reported success.
  EXPECT_EQ(got.out, "write " + root + "/var/lib/jux/journal: No space left on device\n" +
                         "hello\nfiller\ninstalled\n");
}

}  // namespace
}  // namespace jux
