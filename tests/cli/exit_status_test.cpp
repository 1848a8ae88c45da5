// The status every command path ends with, so that a script can tell a
// failure from success: 0 when everything named was handled (a package the
// user declines included), 1 when a named package was skipped by a check,
// not found or not installed, or a fatal error ended the run, 2 for a usage
// error.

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

using Args = std::vector<std::string>;

// Gives each test a root in which one package, "installed", is already installed, so that info,
// remove and file conflicts have something to act on.
class ExitStatus : public test::SuperuserTest {
 protected:
  void SetUp() override {
    SuperuserTest::SetUp();
    // A skip raised in the base SetUp returns only from that function, so it has to be checked
    // again here before jux is run.
    if (IsSkipped())
      return;
    test::makeTree(root + "/var/lib/jux/installed");
    installed = package("installed", {});
    EXPECT_EQ(test::runJux({"install", "-y", "-R", root, installed}).status, 0);
  }

  // Builds a package whose only payload is a file named after it, which lands at the top of the
  // root: "plain" installs root/plain. The fields are taken by value, so setting the name leaves
  // the caller's copy alone.
  std::string package(const std::string& name, test::PkgInfoFields fields) {
    fields.name = name;
    test::PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText(fields));
    b.file("files/" + name, name);
    const std::string path = tmp / (name + ".jux");
    b.write(path);
    return path;
  }

  // Declared before root, which is initialised from it; members are initialised in declaration
  // order.
  test::TempDir tmp;
  const std::string root = tmp / "root";
  std::string installed;
};

TEST_F(ExitStatus, OfEveryCommandPath) {
  const std::string plain = package("plain", {});
  const std::string otherArch = package("otherarch", {.arch = "not-this-machine"});
  const std::string missingDeps = package("needy", {.depends = {"absent"}});
  // Built by hand because package() would name the payload file "clash". This one ships
  // files/installed, the path the "installed" package already owns, which provokes the conflict.
  test::PackageBuilder clash;
  clash.file("pkg.info", test::pkgInfoText({.name = "clash"}));
  clash.file("files/installed", "mine");
  clash.write(tmp / "clash.jux");
  const std::string unreadable = tmp / "broken.jux";
  test::writeText(unreadable, "not a package");

  struct Case {
    const char* what;
    Args args;       // -R root follows the subcommand word
    bool withRoot;   // whether to add it
    std::string in;  // standard input
    int status;
  };
  // Cases run in order against the same root, and the loop restores it after each one. One missing
  // name is enough for status 1 even when another is found, as in "info found and not found". An
  // empty answer declines a removal just as "n" declines an install. The file cases carry the root
  // inside the path instead of taking -R.
  const Case cases[] = {
      {"no arguments", {}, false, "", 0},
      {"help", {"help"}, false, "", 0},
      {"-h", {"-h"}, false, "", 0},
      {"--help", {"--help"}, false, "", 0},
      {"help flag of a subcommand", {"list", "-h"}, false, "", 0},
      {"unknown subcommand", {"isntall", "x"}, false, "", 2},
      {"flag error", {"info", "-y"}, false, "", 2},
      {"version", {"version"}, false, "", 0},
      {"info found", {"info", "installed"}, true, "", 0},
      {"info not found", {"info", "nosuch"}, true, "", 1},
      {"info found and not found", {"info", "nosuch", "installed"}, true, "", 1},
      {"info without names", {"info"}, true, "", 0},
      {"list", {"list"}, true, "", 0},
      {"file managed", {"file", root + "/installed"}, false, "", 0},
      {"file not managed", {"file", root}, false, "", 0},
      {"file missing", {"file", root + "/nosuch"}, false, "", 1},
      {"install", {"install", "-y", plain}, true, "", 0},
      {"install declined", {"install", plain}, true, "n\n", 0},
      {"install of another architecture", {"install", "-y", otherArch}, true, "", 1},
      {"install with missing dependencies", {"install", "-y", missingDeps}, true, "", 1},
      {"install over another package's file", {"install", "-y", tmp / "clash.jux"}, true, "", 1},
      {"install forced", {"install", "-y", "-f", otherArch, missingDeps}, true, "", 0},
      {"install of an unreadable file", {"install", "-y", unreadable}, true, "", 1},
      {"install without files", {"install"}, true, "", 0},
      {"remove", {"remove", "-y", "installed"}, true, "", 0},
      {"remove declined", {"remove", "installed"}, true, "\n", 0},
      {"remove of a name not installed", {"remove", "-y", "nosuch"}, true, "", 1},
      {"remove without names", {"remove"}, true, "", 0},
  };
  for (const Case& c : cases) {
    Args args = c.args;
    // Flags are read only right after the subcommand, so {"info", "nosuch"} becomes {"info", "-R",
    // root, "nosuch"}. The list must not be empty here, which holds because the case without
    // arguments leaves withRoot false.
    if (c.withRoot)
      args.insert(args.begin() + 1, {"-R", root});
    test::CliOptions options;
    options.input = c.in;
    test::CliResult got = test::runJux(args, options);
    EXPECT_EQ(got.status, c.status) << c.what << "\n" << got.out << got.err;
    // Put back what the case changed.
    (void)test::runJux({"remove", "-y", "-R", root, "plain", "otherarch", "needy"});
    // The payload file stands in for the package: while it exists nothing needs doing, and once
    // the "remove" case has deleted it the package is installed again for the cases that follow.
    if (lstatPath(root + "/installed"))
      continue;
    EXPECT_EQ(test::runJux({"install", "-y", "-R", root, installed}).status, 0);
  }
  // "remove" without names ends with 0 in the table but with 1 here, so the superuser check comes
  // before the empty list is accepted.
  for (const Args& args : {Args{"install", "-y", "-R", root, plain}, Args{"remove"}}) {
    EXPECT_EQ(test::runJux(args, {.asNobody = true}).status, 1) << "not the superuser";
  }
}

}  // namespace
}  // namespace jux
