/*
 * Checks the naming and packing steps around a source build: the temporary directory, the
 * archive's place and name, the tar command and the text of pkg.info. The functions are called
 * directly with sample values and their results compared as strings, so no archive is written and
 * no process started. The path and name cases include input that would lead outside the intended
 * directory.
 */
#include <gtest/gtest.h>

#include "jux_utils/package_utils/build/binary_package.h"
#include "jux_utils/package_utils/build/source_staging.h"

namespace jux {
namespace {

TEST(SourceBuildDir, IsTheNameAppendedUnlessItWouldLeaveVarTmp) {
  auto plain = sourceBuildDirFor("demo");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "/var/tmp/jux_source-demo");
  // Each of these would name the parent, a nested path or nothing at all, so it must be refused
  // instead of being appended to the prefix.
  for (const char* bad : {"", ".", "..", "a/b", "/x", "../../etc"}) {
    auto refused = sourceBuildDirFor(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(),
              std::string("package name \"") + bad + "\" cannot name a temporary build directory");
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
