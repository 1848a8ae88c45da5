#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "jux_utils/package_utils/build/binary_package.h"
#include "jux_utils/package_utils/build/source_build_dir.h"
#include "jux_utils/sys/fs.h"

namespace jux {
namespace {

TEST(SourceBuildDir, IsTheNameAppendedUnlessItWouldLeaveVarTmp) {
  auto plain = sourceBuildDirPrefix("demo");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "/var/tmp/jux_source-demo.");
  for (const std::string& bad :
       {std::string(""), std::string("."), std::string(".."), std::string("a/b"), std::string("/x"),
        std::string("../../etc"), std::string("a\0b", 3)}) {
    auto refused = sourceBuildDirPrefix(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(),
              "package name \"" + bad + "\" cannot name a temporary build directory");
  }
}

// Every build has a directory of its own; the next build of the name removes
// what ended builds left, and nothing a running build holds or that is not
// this user's. The name is this test's own, so that no build elsewhere on
// the machine meets it.
TEST(SourceBuildDir, IsABuildsOwnAndLeftoversGoWithTheNextBuild) {
  const std::string name = "unit-test-" + std::to_string(::getpid());
  const std::string prefix = "/var/tmp/jux_source-" + name + ".";
  RecordedProgress progress;
  auto first = SourceBuildDir::create(name, progress);
  ASSERT_TRUE(first) << first.error().message();
  auto made = SourceBuildDir::create(name, progress);
  ASSERT_TRUE(made) << made.error().message();
  std::optional<SourceBuildDir> second(std::move(*made));
  EXPECT_NE(first->path(), second->path());
  EXPECT_TRUE(first->path().starts_with(prefix)) << first->path();
  EXPECT_EQ(first->path().size(), prefix.size() + 6);
  EXPECT_EQ(progress.text(), "Creating temp directory at: " + first->path() +
                                 "\nCreating temp directory at: " + second->path() + "\n");
  struct stat st {};
  ASSERT_EQ(::fstat(first->fd(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(::stat(first->path().c_str(), &st), 0);

  // A leftover with contents (a kept or failed build), and a directory of
  // the name that is another user's.
  const std::string leftover = second->path();
  ASSERT_TRUE(writeFile(leftover + "/staged", "x", 0644));
  second.reset();
  // Only the superuser can give a directory to someone else; the package
  // build runs the suite as an ordinary user.
  const bool canGiveAway = ::geteuid() == 0;
  const std::string foreign = prefix + "foreign";
  if (canGiveAway) {
    ASSERT_TRUE(makeDir(foreign, 0755));
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }

  auto third = SourceBuildDir::create(name, progress);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_FALSE(pathExists(leftover)) << "the leftover goes";
  EXPECT_TRUE(pathExists(first->path())) << "a running build's directory stays";
  if (canGiveAway) {
    EXPECT_TRUE(pathExists(foreign)) << "another user's directory stays";
  }

  ASSERT_TRUE(third->remove());
  EXPECT_FALSE(pathExists(third->path()));
  ASSERT_TRUE(first->remove());
  if (canGiveAway) {
    ASSERT_TRUE(removePath(foreign));
  }
}

TEST(CompiledArchive, IsNamedAfterNameAndVersionInsideTheRoot) {
  EXPECT_EQ(compiledDirOf("/"), "/var/lib/jux/compiled");
  // The root's trailing slash must not be doubled in the result.
  EXPECT_EQ(compiledDirOf("/mnt/r/"), "/mnt/r/var/lib/jux/compiled");
  PackageInfo info{.Name = "demo", .Version = "1.0"};
  EXPECT_EQ(compiledArchiveName(info).value_or("?"), "demo-1.0.jux");
  info.Version = "1/../../../../etc/cron.d/x";  // would write the archive outside the root
  EXPECT_FALSE(compiledArchiveName(info));
}

TEST(OutputTransform, MatchesTheOutputPathLiterally) {
  // tar's --transform takes a sed-style expression delimited by '/', so slashes inside the path
  // are escaped. The leading slash is left out of the pattern.
  EXPECT_EQ(outputTransformFor("/var/tmp/jux_source-demo/output"),
            "s/var\\/tmp\\/jux_source-demo\\/output/files/");
  // Pattern characters in a package name are matched as themselves.
  EXPECT_EQ(outputTransformFor("/var/tmp/jux_source-lib[x]*.c\\/output"),
            "s/var\\/tmp\\/jux_source-lib\\[x]\\*\\.c\\\\\\/output/files/");
}

TEST(TarCommand, PacksInfoScriptsAndOutputInTheCompiledDirectory) {
  ProcessSpec tar =
      tarCommandFor("/r/var/lib/jux/compiled", "demo-1.0.jux",
                    {"post_install.sh", "pre_install.sh"}, "/var/tmp/jux_source-demo/output");
  EXPECT_EQ(tar.program, "/usr/bin/tar");
  EXPECT_EQ(tar.workDir, "/r/var/lib/jux/compiled");
  EXPECT_FALSE(tar.environment.has_value());
  EXPECT_EQ(tar.args, (std::vector<std::string>{"-czvf", "demo-1.0.jux", "pkg.info",
                                                "post_install.sh", "pre_install.sh",
                                                "/var/tmp/jux_source-demo/output", "--transform",
                                                "s/var\\/tmp\\/jux_source-demo\\/output/files/"}));
  // Without scripts, the output path follows pkg.info directly, with no empty argument between
  // them.
  EXPECT_EQ(tarCommandFor("/c", "a-1.jux", {}, "/o").args,
            (std::vector<std::string>{"-czvf", "a-1.jux", "pkg.info", "/o", "--transform",
                                      "s/o/files/"}));
}

TEST(BinaryPackageInfo, WritesListsInTheFormTheReaderAccepts) {
  PackageInfo info{.Name = "demo",
                   .Description = "A demo",
                   .Version = "1.0",
                   .License = "MIT",
                   .Arch = "x86_64",
                   .Type = "binary",
                   .Keep = {"etc/a", "etc/b"},
                   .Depends = {"libc"},
                   .MakeDepends = {"gcc"},
                   .Provides = {"d"}};
  // Lists are joined with commas. The unset URL and the build-time dependencies get no line.
  const std::string text = binaryPackageInfoText(info);
  EXPECT_EQ(text,
            "name: demo\n"
            "description: A demo\n"
            "version: 1.0\n"
            "license: MIT\n"
            "architecture: x86_64\n"
            "type: binary\n"
            "keep: etc/a,etc/b\n"
            "depends: libc\n"
            "provides: d\n");
  auto back = ReadPackageInfo(text, false);
  ASSERT_TRUE(back) << back.error().message();
  // MakeDepends is not written to a binary package, so it is cleared before the round trip is
  // compared with the original.
  info.MakeDepends.clear();
  EXPECT_EQ(*back, info);
}

}  // namespace
}  // namespace jux
