// One install command takes a whole set: the packages are ordered by their
// dependencies on each other, satisfy each other (cycles included), a
// skipped package takes its dependents with it, and files are checked
// against the end state of the set, so a file may move from one package to
// another in one command.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/cli_runner.h"
#include "support/package_builder.h"
#include "support/root_invariants.h"
#include "support/strace_shim.h"
#include "support/superuser.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using test::CliOptions;
using test::CliResult;
using test::D;
using test::describeInRoot;
using test::F;
using test::Member;
using Names = std::vector<std::string>;

struct Pkg {
  std::string name;
  std::vector<std::string> depends = {};
  std::vector<Member> members = {};
  std::vector<std::string> provides = {};
  std::string version = "1";
  std::string arch = "any";
  std::string preInstall = {};  // the pre_install.sh hook, when there is one
};

// Run twice: with a database so small that each package reads the other
// records' lists itself, and with one whose lists are large enough that the
// command reads every package ahead and the lists once for all of them.
class InstallSetTest : public test::SuperuserTest, public ::testing::WithParamInterface<bool> {
 protected:
  InstallSetTest() { freshRoot(); }

  // A root of its own for each case, its database empty but for the large
  // record "filler" when the lists are to be read ahead.
  void freshRoot() {
    root = tmp / ("root" + std::to_string(++roots_));
    test::makeTree(root + "/var/lib/jux/installed");
    if (!GetParam())
      return;
    const std::string filler = root + "/var/lib/jux/installed/filler";
    test::makeTree(filler);
    test::writeText(filler + "/info", test::pkgInfoText({.name = "filler"}));
    std::string lines;
    for (int i = 0; i < 6000; ++i)
      lines += "usr/share/\n";
    test::writeText(filler + "/files", lines + "usr/\n");
    test::makeTree(root + "/usr/share");
  }

  // The records but the filler.
  Names records() const {
    Names names = test::recordNames(root);
    std::erase(names, "filler");
    return names;
  }

  std::string package(const Pkg& p) {
    test::PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText({.name = p.name,
                                          .version = p.version,
                                          .arch = p.arch,
                                          .depends = p.depends,
                                          .provides = p.provides}));
    std::vector<Member> members = p.members;
    if (members.empty())
      members = {D("usr/"), D("usr/share/"), F("usr/share/" + p.name, p.name)};
    test::addMembers(b, members);
    if (!p.preInstall.empty())
      b.file("pre_install.sh", p.preInstall);
    const std::string path =
        tmp / (p.name + "-" + p.version + "-" + std::to_string(++made_) + ".jux");
    b.write(path);
    return path;
  }

  CliResult install(const std::vector<Pkg>& pkgs, std::vector<std::string> flags = {"-y"},
                    const std::string& input = "") {
    std::vector<std::string> args = {"install", "-R", root};
    args.insert(args.end(), flags.begin(), flags.end());
    for (const Pkg& p : pkgs)
      args.push_back(package(p));
    CliOptions options;
    options.input = input;
    return test::runJux(args, options);
  }

  // The names of the "successfully installed" lines, in output order.
  static Names installedInOrder(const std::string& out) {
    Names names;
    const std::string prefix = "Package (";
    const std::string suffix = ") was successfully installed!\n";
    for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) {
      const size_t end = out.find(suffix, at);
      if (end != std::string::npos && out.find('\n', at) == end + suffix.size() - 1)
        names.push_back(out.substr(at + prefix.size(), end - at - prefix.size()));
    }
    return names;
  }

  void expectConsistent() {
    EXPECT_EQ(test::listedButMissing(root), Names{}) << "the database matches the tree";
  }

  test::TempDir tmp;
  std::string root;

 private:
  int made_ = 0;
  int roots_ = 0;
};

::testing::AssertionResult Contains(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "'" << part << "' not found in:\n" << text;
}

TEST_P(InstallSetTest, DependenciesOfTheCommandComeFirstAndSatisfyEachOther) {
  struct Case {
    const char* what;
    std::vector<Pkg> pkgs;
    Names order;
    bool reordered;
  };
  const Case cases[] = {
      {"a chain named backwards", {{"c", {"b"}}, {"b", {"a"}}, {"a"}}, {"a", "b", "c"}, true},
      {"a dependency provided by a later package",
       {{"app", {"sh"}}, {"dash", {}, {}, {"sh"}}},
       {"dash", "app"},
       true},
      {"independent packages in command-line order", {{"b"}, {"a"}, {"c"}}, {"b", "a", "c"}, false},
      {"a cycle", {{"libc6", {"libgcc"}}, {"libgcc", {"libc6"}}}, {"libc6", "libgcc"}, false},
      {"the cycle the other way round",
       {{"libgcc", {"libc6"}}, {"libc6", {"libgcc"}}},
       {"libgcc", "libc6"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshRoot();
    CliResult got = install(c.pkgs);
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_EQ(installedInOrder(got.out), c.order) << got.out;
    std::string orderLine = "Installing in dependency order: ";
    for (size_t i = 0; i < c.order.size(); ++i)
      orderLine += (i > 0 ? ", " : "") + c.order[i];
    // The line comes once, before the first package.
    EXPECT_EQ(got.out.starts_with(orderLine + "\n----------------\n"), c.reordered) << got.out;
    if (!c.reordered) {
      EXPECT_EQ(got.out.find("Installing in dependency order"), std::string::npos);
    }
    expectConsistent();
  }
}

TEST_P(InstallSetTest, AMemberOfACycleAloneIsSkipped) {
  for (const Pkg& alone : {Pkg{"libc6", {"libgcc"}}, Pkg{"libgcc", {"libc6"}}}) {
    CliResult got = install({alone});
    EXPECT_EQ(got.status, 1);
    EXPECT_TRUE(Contains(got.out, "skipping... cannot install package (" + alone.name +
                                      ") due to missing dependencies: " + alone.depends[0] + "\n"));
    EXPECT_EQ(records(), Names{});
  }
}

// A package skipped for any reason takes what depends on it along, down a
// chain; the run goes on with the rest and ends with status 1.
TEST_P(InstallSetTest, DependentsOfASkippedPackageAreSkipped) {
  struct Case {
    const char* what;
    Pkg first;        // named a
    std::string why;  // as its dependents say
    std::vector<std::string> flags;
    std::string input;
  };
  const Case cases[] = {
      {"a failed check",
       {"a", {}, {}, {}, "1", "no-such-arch"},
       "a different architecture",
       {"-y"},
       ""},
      {"a missing dependency", {"a", {"nowhere"}}, "missing dependencies", {"-y"}, ""},
      {"a file conflict",
       {"a", {}, {D("usr/"), D("usr/share/"), F("usr/share/owned", "a")}},
       "files of other packages",
       {"-y"},
       ""},
      // a declined; b and c are skipped without a prompt; d is accepted.
      {"declined at the prompt", {"a"}, "declined at the prompt", {}, "n\ny\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshRoot();
    ASSERT_EQ(
        install({{"owner", {}, {D("usr/"), D("usr/share/"), F("usr/share/owned", "o")}}}).status,
        0);
    CliResult got = install({{"c", {"b"}}, {"b", {"a"}}, c.first, {"d"}}, c.flags, c.input);
    EXPECT_EQ(got.status, 1) << got.out << got.err;
    EXPECT_TRUE(Contains(got.out,
                         "skipping... cannot install package (b) due to missing dependencies: a "
                         "(package (a) was skipped: " +
                             c.why + ")\n"));
    EXPECT_TRUE(Contains(got.out,
                         "skipping... cannot install package (c) due to missing dependencies: b "
                         "(package (b) was skipped: missing dependencies)\n"));
    EXPECT_EQ(records(), (Names{"d", "owner"}));
    expectConsistent();
  }
}

// A package whose installation fails is skipped as one that fails a check
// is, and the run goes on with the rest. In a root that had no database,
// the failure takes away the directories its journal made, and the next
// package's record goes into the ones made anew.
TEST_P(InstallSetTest, AFailedInstallationSkipsItsDependentsAndTheRunGoesOn) {
  std::filesystem::remove_all(root + "/var");
  CliResult got =
      install({{"b", {"a"}}, {.name = "a", .preInstall = "exit 3\n"}, {"c"}, {"d", {"b"}}});
  EXPECT_EQ(got.status, 1) << got.out << got.err;
  EXPECT_TRUE(Contains(got.err,
                       "Could not install package\nError: pre_install.sh of package (a) "
                       "failed: exit status 3\n"));
  EXPECT_TRUE(Contains(got.out,
                       "skipping... cannot install package (b) due to missing dependencies: a "
                       "(package (a) was skipped: its installation failed)\n"));
  EXPECT_EQ(installedInOrder(got.out), Names{"c"});
  EXPECT_EQ(records(), Names{"c"});
  expectConsistent();
}

// The same for a failure after the record was staged, when the record's
// directory was open already: a was refused at its record's rename into a
// root that had no database, and c's record goes into the directories made
// again, not into the ones a's failure took away.
TEST_P(InstallSetTest, AfterAFailedFirstRecordTheNextPackageIsRecorded) {
  ASSERT_TRUE(test::haveStrace()) << "strace is needed: apt-get install strace";
  std::filesystem::remove_all(root + "/var");
  const CliResult got =
      test::runJuxTraced({"install", "-y", "-R", root, package({"a"}), package({"c"})},
                         {"trace=renameat", "inject=renameat:error=EIO:when=1"}, tmp / "trace");
  EXPECT_EQ(got.status, 1) << got.out << got.err;
  EXPECT_TRUE(Contains(got.err, "Could not install package\nError: "));
  EXPECT_EQ(installedInOrder(got.out), Names{"c"}) << got.out << got.err;
  EXPECT_EQ(records(), Names{"c"});
  expectConsistent();
}

// dummy 1.1 drops usr/share/file and foobar 1.1 gains it, in one command:
// in either order the file ends foobar's, listed by foobar alone.
TEST_P(InstallSetTest, AFileMovesBetweenPackagesInEitherOrder) {
  const std::vector<Member> dummy1 = {D("usr/"), D("usr/share/"), F("usr/share/file", "dummy"),
                                      F("usr/share/dummy", "1")};
  const std::vector<Member> dummy2 = {D("usr/"), D("usr/share/"), F("usr/share/dummy", "2")};
  const std::vector<Member> foobar1 = {D("usr/"), D("usr/share/"), F("usr/share/foobar", "1")};
  const std::vector<Member> foobar2 = {D("usr/"), D("usr/share/"), F("usr/share/foobar", "2"),
                                       F("usr/share/file", "foobar")};
  const Pkg dummy = {"dummy", {}, dummy2, {}, "1.1"};
  const Pkg foobar = {"foobar", {}, foobar2, {}, "1.1"};
  for (const auto& order : {std::vector<Pkg>{foobar, dummy}, std::vector<Pkg>{dummy, foobar}}) {
    SCOPED_TRACE(order[0].name + " first");
    freshRoot();
    ASSERT_EQ(install({{"dummy", {}, dummy1}, {"foobar", {}, foobar1}}).status, 0);

    CliResult got = install(order);
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_EQ(describeInRoot(root, "usr/share/file"), "file foobar");
    EXPECT_EQ(test::recordedFiles(root, "dummy"), (Names{"usr/share/dummy", "usr/share/", "usr/"}));
    EXPECT_EQ(test::recordedFiles(root, "foobar"),
              (Names{"usr/share/foobar", "usr/share/file", "usr/share/", "usr/"}));
    expectConsistent();
  }

  // In a usr-merged root, under the other spelling: dummy 1.0 listed
  // lib/file, foobar 1.1 lays down usr/lib/file, the same file.
  const Pkg mergedFoobar = {
      "foobar", {}, {D("usr/"), D("usr/lib/"), F("usr/lib/file", "foobar")}, {}, "1.1"};
  for (const auto& order :
       {std::vector<Pkg>{mergedFoobar, dummy}, std::vector<Pkg>{dummy, mergedFoobar}}) {
    SCOPED_TRACE(order[0].name + " first, usr-merged");
    freshRoot();
    test::makeTree(root + "/usr/lib");
    ASSERT_EQ(::symlink("usr/lib", (root + "/lib").c_str()), 0);
    ASSERT_EQ(install({{"dummy",
                        {},
                        {D("lib/"), F("lib/file", "dummy"), D("usr/"), D("usr/share/"),
                         F("usr/share/dummy", "1")}},
                       {"foobar", {}, foobar1}})
                  .status,
              0);

    CliResult got = install(order);
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_EQ(describeInRoot(root, "usr/lib/file"), "file foobar");
    EXPECT_EQ(describeInRoot(root, "lib"), "link usr/lib");
    expectConsistent();
  }

  // A new dummy that still lays the file down keeps it its own.
  freshRoot();
  ASSERT_EQ(install({{"dummy", {}, dummy1}, {"foobar", {}, foobar1}}).status, 0);
  CliResult got = install({foobar, {"dummy", {}, dummy1, {}, "1.1"}});
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(Contains(got.out,
                       "files that other packages own:\n  usr/share/file (owned by dummy)\n"
                       "skipping... cannot install package (foobar)"));
  EXPECT_EQ(describeInRoot(root, "usr/share/file"), "file dummy");
}

// Two packages of one command that lay down one path: the later one is
// refused, unless forced, and then the paths laid over are named.
TEST_P(InstallSetTest, TwoPackagesOfOneCommandListingOnePath) {
  const Pkg a = {"a", {}, {D("usr/"), D("usr/bin/"), F("usr/bin/tool", "a")}};
  const Pkg b = {"b", {}, {D("usr/"), D("usr/bin/"), F("usr/bin/tool", "b"), F("usr/bin/b", "b")}};

  CliResult got = install({a, b});
  EXPECT_EQ(got.status, 1);
  EXPECT_TRUE(Contains(got.out,
                       "files that other packages own:\n  usr/bin/tool (owned by a)\n"
                       "skipping... cannot install package (b) over files"));
  EXPECT_EQ(records(), Names{"a"});
  EXPECT_EQ(describeInRoot(root, "usr/bin/tool"), "file a");

  freshRoot();
  got = install({a, b}, {"-y", "-f"});
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_TRUE(Contains(got.out,
                       "Laid over files that other packages own:\n"
                       "  usr/bin/tool (owned by a)\n"
                       "Package (b) was successfully installed!\n"));
  EXPECT_EQ(got.out.find("Laid over"), got.out.rfind("Laid over")) << "a laid over nothing";
  EXPECT_EQ(describeInRoot(root, "usr/bin/tool"), "file b");
  EXPECT_EQ(records(), (Names{"a", "b"}));
}

// Forced alone, over an installed package's files under two spellings.
TEST_P(InstallSetTest, ForceNamesWhatItLaidOver) {
  ASSERT_EQ(install({{"a",
                      {},
                      {D("usr/"), D("usr/lib/"), test::L("lib", "usr/lib"),
                       F("usr/lib/libz.so.1", "a"), F("usr/lib/libq.so", "a")}}})
                .status,
            0);
  CliResult got = install(
      {{"b", {}, {D("usr/"), D("usr/lib/"), F("usr/lib/libq.so", "b"), F("lib/libz.so.1", "b")}}},
      {"-y", "-f"});
  EXPECT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_TRUE(Contains(got.out,
                       "Laid over files that other packages own:\n"
                       "  lib/libz.so.1 (owned by a as usr/lib/libz.so.1)\n"
                       "  usr/lib/libq.so (owned by a)\n"
                       "Package (b) was successfully installed!\n"));
}

INSTANTIATE_TEST_SUITE_P(Lists, InstallSetTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ReadAhead" : "ReadByEachPackage";
                         });

}  // namespace
}  // namespace jux
