// End-to-end builds of source packages through the jux binary. The build
// directory lives in /var/tmp and the configuration in /etc, so every run
// happens in a private mount namespace: a fresh directory is bound over
// /var/tmp and /etc gets an overlay whose upper layer holds the test's
// jux.conf. The host's /var/tmp and /etc stay untouched.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "jux_utils/general_utils.h"
#include "jux_utils/package_utils/build/build_script.h"
#include "jux_utils/package_utils/format/archive.h"
#include "jux_utils/sys/fs.h"
#include "support/cli_runner.h"
#include "support/golden.h"
#include "support/package_builder.h"
#include "support/superuser.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using test::CliResult;
using test::makeTree;
using test::PackageBuilder;
using test::pkgInfoText;
using test::readText;
using test::TempDir;
using test::writeText;

// lstat() does not follow links, so a dangling symlink counts as there. Every failure of the call
// reads as absent, not only a missing name.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Must match the line jux prints, trailing space included: buildDirOf() takes everything after it
// up to the newline as the directory's name.
constexpr std::string_view kCreatingTemp = "Creating temp directory at: ";

// The build directory a run named, as the run saw it (its /var/tmp is the
// test's own); empty when it named none.
std::string buildDirOf(const std::string& out) {
  // The last mention wins if the output holds several.
  const size_t at = out.rfind(kCreatingTemp);
  if (at == std::string::npos)
    return "";
  const size_t start = at + kCreatingTemp.size();
  // With "Creating temp directory at: /var/tmp/jux_source-demo.ab\nRunning" the result is
  // "/var/tmp/jux_source-demo.ab". When no newline follows, find() gives npos and the huge count
  // that results is cut by substr() to the end of the string.
  return out.substr(start, out.find('\n', start) - start);
}

std::string sourcePkgInfo() {
  return pkgInfoText({.name = "demo", .type = "source"});
}

// A script whose four functions leave traces and install usr/bin/tool.
constexpr const char* fourFunctionScript = R"(top_level_only=yes
prepare() {
  [ "$PWD" = "$JUX_WORKDIR" ]
  cp data/input.txt prepared.txt
}
build() {
  [ "$PWD" = "$JUX_SOURCE" ]
  [ -z "$top_level_only" ]
  sed 's/in/built/' ../prepared.txt > tool
}
check() {
  grep -q built tool
}
package() {
  mkdir -p "$JUX_OUTPUT/usr/bin"
  cp tool "$JUX_OUTPUT/usr/bin/tool"
  chmod 755 "$JUX_OUTPUT/usr/bin/tool"
}
)";

// Runs jux with the test's own directories in place of /var/tmp and /etc. A path printed by a run
// is therefore valid only inside that run's namespace: to look at the build directory from the
// test, go through temp() or seen(). Passing a printed path straight to exists() asks about the
// host, which is what TearDown() wants.
class SourceBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() keeps the test body from running, but TearDown() still runs, then with an
    // empty buildDirs_.
    if (!test::isRoot())
      GTEST_SKIP() << "installing and the mount namespace need root";
    // An overlay mount needs its upper and work directories to exist, on one filesystem. They are
    // made here for every test, because jux() mounts the overlay also when no configuration was
    // written.
    makeTree(etc_ / "upper");
    makeTree(etc_ / "work");
  }

  // No build reached the host's /var/tmp: the names are new for every
  // build, so no other build on the machine can have made them.
  void TearDown() override {
    // Covers the names jux() recorded. A test that starts jux through runProgram() has to push its
    // names itself to have them checked.
    for (const std::string& dir : buildDirs_)
      EXPECT_FALSE(exists(dir)) << dir << " was made on the host";
  }

  // Call this before the run that is to see it: the file sits in the overlay's upper layer, so it
  // hides a jux.conf of the host, and changing that layer below a mounted overlay has no defined
  // result. It stays in force for the later runs of the same test.
  void configure(const std::string& yaml) { writeText(etc_ / "upper/jux.conf", yaml); }

  // A second call with the same name writes to the same path, so a loop that packs one case after
  // another must install each package before packing the next.
  std::string package(const PackageBuilder& builder, const std::string& name = "demo-1.0.jux") {
    const std::string path = pkgs_ / name;
    builder.write(path);
    return path;
  }

  // Every call gets a new mount namespace, but the directories bound into it belong to the
  // fixture. What one run leaves in /var/tmp or in the root is thus there for the next run of the
  // same test.
  CliResult jux(const std::vector<std::string>& args, const std::string& input = "") {
    test::CliOptions options;
    options.input = input;
    options.wrapper = {"/usr/bin/unshare",
                       "-m",
                       "--propagation",
                       "private",
                       "--",
                       "/bin/sh",
                       "-c",
                       "mount --bind \"$1\" /var/tmp && "
                       "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$2,workdir=$3\" /etc "
                       "&& shift 3 && exec \"$@\"",
                       "sh",
                       varTmp_.path(),
                       etc_ / "upper",
                       etc_ / "work"};
    CliResult got = test::runJux(args, options);
    // Runs that name no build directory are left out, so buildDirs_ gets no empty names from here.
    if (std::string dir = buildDirOf(got.out); !dir.empty())
      buildDirs_.push_back(dir);
    return got;
  }

  // The flags go before the package, and -y is always passed. The question about compatibility
  // mode is asked all the same, and input is what answers it.
  CliResult installSource(const std::string& pkg, std::vector<std::string> flags = {},
                          const std::string& input = "") {
    std::vector<std::string> args = {"install", "-y", "-R", root_.path()};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(pkg);
    return jux(args, input);
  }

  // Where the test's /var/tmp holds the one build directory of demo there
  // is, or a name that does not exist.
  std::string temp() const {
    // The first match in the listing is returned, and a leftover such as jux_source-demo.earlier
    // matches too, so the answer is definite only while a single directory of demo exists. A
    // listing that fails counts as empty and gives the name that does not exist, which lets
    // callers write exists(temp()) for "a build directory is there".
    for (const std::string& name : listDir(varTmp_.path()).value_or(std::vector<std::string>{}))
      if (name.starts_with("jux_source-demo."))
        return varTmp_ / name;
    return varTmp_ / "jux_source-demo.none";
  }
  // The test's /var/tmp/path as the test sees it.
  std::string seen(const std::string& path) const {
    // The path has to start with /var/tmp/, whose 9 characters are cut off without a look:
    // /var/tmp/jux_source-demo.ab becomes jux_source-demo.ab below varTmp_. A shorter path, such
    // as the empty one buildDirOf() gives when a run named no directory, makes substr() throw.
    return varTmp_ / path.substr(std::string_view("/var/tmp/").size());
  }

  TempDir varTmp_, etc_, root_, pkgs_;
  // Names as the runs saw them, beginning with /var/tmp/, not paths below varTmp_.
  std::vector<std::string> buildDirs_;
};

TEST_F(SourceBuild, RunsAllFourFunctionsAndInstallsTheOutput) {
  PackageBuilder b;
  b.file("pkg.info", sourcePkgInfo());
  // Both hooks are packed so that the output tells which one was chosen: the first install may
  // show only pre_install, the rebuild only pre_update.
  b.file("pre_install.sh", "echo pre_install ran\n");
  b.file("pre_update.sh", "echo pre_update ran\n");
  // Directories are added ahead of the files in them, since staging does not create a missing
  // parent.
  b.dir("source-files/");
  b.dir("source-files/data/");
  b.file("source-files/data/input.txt", "in\n", 0640);
  b.file("source.sh", fourFunctionScript);
  const std::string pkg = package(b);
  makeTree(varTmp_ / "jux_source-demo.earlier/stale");  // a leftover of an earlier build

  CliResult run = installSource(pkg);

  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string r = root_.path();
  // The root and the build directory have new names in every run, so both are replaced by fixed
  // marks before the comparison with the stored text.
  test::expectGolden("source_build_runs_four_functions", run.out,
                     {{r, "<root>"}, {buildDirOf(run.out), "<build>"}});
  EXPECT_EQ(readText(r + "/usr/bin/tool"), "built\n");
  // The record lists the file first and then its directories, deepest first, each with a trailing
  // slash.
  EXPECT_EQ(readText(r + "/var/lib/jux/installed/demo/files"), "usr/bin/tool\nusr/bin/\nusr/\n");
  // The "?" stands in for a listing that failed, so that an unreadable directory is not taken for
  // an empty one.
  EXPECT_EQ(listDir(varTmp_.path()).value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{})
      << "the build's directory and the leftover";

  // Built again over the installed copy: the update hook, before staging and
  // again before the build.
  CliResult rebuilt = installSource(pkg);
  ASSERT_EQ(rebuilt.status, 0) << rebuilt.out << rebuilt.err;
  // The first search wants the hook's output directly before the staging line, the second directly
  // after the line that starts source.sh. Together they pin both places where the update hook
  // runs.
  EXPECT_NE(rebuilt.out.find("pre_update ran\nCreating temp directory at: "), std::string::npos);
  EXPECT_NE(rebuilt.out.find("Running source.sh file...\npre_update ran\n"), std::string::npos);
  EXPECT_EQ(rebuilt.out.find("pre_install ran"), std::string::npos);
}

TEST_F(SourceBuild, KeepsTheBuildDirectoryWithRunShOnRequest) {
  PackageBuilder b;
  b.file("pkg.info", sourcePkgInfo());
  // A lone package() is enough for a build; the other three functions are optional.
  b.file("source.sh", "package() { echo x > \"$JUX_OUTPUT/x\"; }\n");
  const std::string pkg = package(b);
  makeTree(varTmp_ / "jux_source-demo.earlier/stale");

  CliResult run = installSource(pkg, {"-k"});

  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string kept = buildDirOf(run.out);
  EXPECT_NE(
      run.out.find("JUX temp directory was created at " + kept +
                   "\n"
                   "Package (demo) was successfully installed!\n"
                   "** It is recommended you delete the temporary jux folder in /var/tmp **\n"),
      std::string::npos)
      << run.out;
  // temp() gives the first match in the listing, so this also relies on the earlier leftover being
  // gone.
  EXPECT_EQ(temp(), seen(kept));
  EXPECT_EQ(readText(temp() + "/run.sh"), std::string(runScriptText()));
  EXPECT_EQ(readText(temp() + "/output/x"), "x\n");
  EXPECT_TRUE(exists(temp() + "/source"));
  EXPECT_FALSE(exists(varTmp_ / "jux_source-demo.earlier"));
}

// Two builds of one name at once, into two roots: each in its own
// directory, neither disturbs the other, and each installs what it built.
TEST_F(SourceBuild, TwoBuildsOfOneNameAtOnceNeverMeet) {
  PackageBuilder b;
  b.file("pkg.info", sourcePkgInfo());
  // Each build writes its own root into "mine", leaves a marker and waits for the other's marker,
  // so both are inside build() together. Had they shared a directory, one would overwrite the
  // other's "mine" and built-for would name the wrong root. The shell reads the condition as (a
  // and b) or limit: after 500 rounds of 0.01 s, at least 5 seconds, a build goes on alone instead
  // of hanging.
  b.file(
      "source.sh",
      "build() {\n"
      "  echo \"$JUX_ROOT\" > mine; touch \"$SYNC/started-$(basename \"$JUX_ROOT\")\"\n"
      "  i=0; until [ -e \"$SYNC/started-a\" ] && [ -e \"$SYNC/started-b\" ] || [ $i -ge 500 ];\n"
      "  do sleep 0.01; i=$((i+1)); done\n"
      "}\n"
      "package() { cp mine \"$JUX_OUTPUT/built-for\"; }\n");
  const std::string pkg = package(b);
  TempDir sync, roots;
  makeTree(roots / "a");
  makeTree(roots / "b");
  test::CliOptions options;
  options.extraEnv = {std::string("J=") + test::juxBinary(), "SYNC=" + sync.path(), "P=" + pkg,
                      "R=" + roots.path(), "T=" + varTmp_.path()};
  // Both installs are started from one script because they must share one namespace and so one
  // /var/tmp; two calls of jux() would each mount their own view. The first runs in the background
  // and "wait $a" fetches its status, so "0 0" means both succeeded. A failed bind mount ends the
  // script with 99 before any jux starts.
  CliResult got =
      test::runProgram("/usr/bin/unshare",
                       {"-m", "--propagation", "private", "--", "/bin/sh", "-c",
                        "mount --bind \"$T\" /var/tmp || exit 99\n"
                        "\"$J\" install -y -R \"$R/a\" \"$P\" > \"$SYNC/a.out\" 2>&1 & a=$!\n"
                        "\"$J\" install -y -R \"$R/b\" \"$P\" > \"$SYNC/b.out\" 2>&1; b=$?\n"
                        "wait $a; echo $? $b"},
                       options);

  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "0 0\n") << readText(sync / "a.out") << readText(sync / "b.out");
  EXPECT_TRUE(exists(sync / "started-a") && exists(sync / "started-b")) << "built side by side";
  EXPECT_NE(buildDirOf(readText(sync / "a.out")), buildDirOf(readText(sync / "b.out")));
  // The file in each root must hold that root's own path, as it was given to -R.
  for (const char* r : {"a", "b"})
    EXPECT_EQ(readText(roots / (std::string(r) + "/built-for")), roots / r + "\n") << r;
}

// jux killed with SIGKILL while a build runs that has started a daemon of
// its own (setsid) writing into the build directory: the daemon dies with
// jux, and an immediate rerun builds and installs, removing what the killed
// build left.
TEST_F(SourceBuild, AKilledBuildLeavesNothingRunningAndARerunWorks) {
  PackageBuilder b;
  b.file("pkg.info", sourcePkgInfo());
  // The ran-once marker makes the rerun's build() return at once; only the first run starts the
  // daemon and then sleeps, so that the kill finds it still building. The subshell reads its
  // process number from /proc/self/stat because $$ would give the parent shell's, and exec keeps
  // that number for what replaces it. The number is written to daemon.new and renamed, so the
  // outer script never reads a half-written file.
  b.file("source.sh",
         "build() {\n"
         "  [ -e \"$SYNC/ran-once\" ] && return 0\n"
         "  touch \"$SYNC/ran-once\"\n"
         "  (read -r p _ < /proc/self/stat; echo $p > \"$SYNC/daemon.new\"\n"
         "   exec setsid sh -c 'while :; do date > busy; sleep 0.01; done') &\n"
         "  until [ -e \"$SYNC/daemon.new\" ]; do sleep 0.01; done\n"
         "  mv \"$SYNC/daemon.new\" \"$SYNC/daemon\"\n"
         "  sleep 30\n"
         "}\n"
         "package() { echo built > \"$JUX_OUTPUT/built\"; }\n");
  const std::string pkg = package(b);
  TempDir sync;
  test::CliOptions options;
  options.extraEnv = {std::string("J=") + test::juxBinary(), "SYNC=" + sync.path(), "P=" + pkg,
                      "R=" + root_.path(), "T=" + varTmp_.path()};
  // The script waits up to 3000 rounds of 0.01 s for the daemon's number, kills jux and prints its
  // status, 128 + 9 = 137. "kill -0" sends nothing and only asks whether the process exists; the
  // daemon gets 1000 rounds to go. If it is still there, the extra line printed breaks the exact
  // comparison of the output, and the daemon is killed so that it does not outlive the test.
  CliResult got = test::runProgram(
      "/usr/bin/unshare",
      {"-m", "--propagation", "private", "--", "/bin/bash", "-c",
       "mount --bind \"$T\" /var/tmp || exit 99\n"
       "\"$J\" install -y -R \"$R\" \"$P\" > \"$SYNC/first.out\" 2>&1 & j=$!\n"
       "i=0; until [ -e \"$SYNC/daemon\" ] || [ $i -ge 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
       "kill -9 $j; wait $j; echo first $?\n"
       "d=$(cat \"$SYNC/daemon\")\n"
       "i=0; while kill -0 $d 2>/dev/null && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
       "kill -0 $d 2>/dev/null && { echo daemon outlived jux; kill -9 $d; }\n"
       "\"$J\" install -y -R \"$R\" \"$P\" > \"$SYNC/second.out\" 2>&1; echo second $?\n"},
      options);

  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "first 137\nsecond 0\n") << readText(sync / "second.out");
  EXPECT_EQ(readText(root_ / "built"), "built\n");
  EXPECT_EQ(listDir(varTmp_.path()).value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{})
      << "the killed build's directory goes with the rerun";
  // These runs did not go through jux(), so their directories are handed to TearDown() here.
  buildDirs_.push_back(buildDirOf(readText(sync / "first.out")));
  buildDirs_.push_back(buildDirOf(readText(sync / "second.out")));
}

TEST_F(SourceBuild, AFailingBuildStopsBeforeTheLaterFunctions) {
  PackageBuilder b;
  b.file("pkg.info", sourcePkgInfo());
  // The file is written before the failure so that the kept directory can be told from an empty
  // one; it lands in source/, where build() runs.
  b.file("source.sh",
         "build() { echo partial > partial; false; }\n"
         "check() { echo CHECK_RAN; }\n"
         "package() { echo PACKAGE_RAN; }\n");
  const std::string pkg = package(b);

  CliResult run = installSource(pkg, {"-k"});

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(test::maskTimestamp(run.err),
            "<time> Could not install package\nError: the build of package (demo) failed: exit "
            "status 1; its build directory " +
                buildDirOf(run.out) + " is kept\n");
  // The notice about the directory has to follow the build() line directly, which leaves no room
  // for output of a later function.
  EXPECT_NE(run.out.find("Running build() function...\n"
                         "JUX temp directory was created at " +
                         buildDirOf(run.out) + "\n"),
            std::string::npos)
      << run.out;
  // Said once, by the name the directory was made under.
  EXPECT_EQ(run.out.find("JUX temp directory was created at /var/tmp/jux_source-demo\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("CHECK_RAN"), std::string::npos);
  EXPECT_EQ(run.out.find("PACKAGE_RAN"), std::string::npos);
  EXPECT_EQ(run.out.find("Failed to run build()"), std::string::npos);
  EXPECT_EQ(readText(temp() + "/source/partial"), "partial\n");
  EXPECT_FALSE(exists(root_ / "var/lib/jux/installed/demo"));
}

TEST_F(SourceBuild, AScriptWithoutPackageFunctionAsksForCompatibilityMode) {
  PackageBuilder b;
  b.file("pkg.info", sourcePkgInfo());
  // "package ()" with a space is not the form looked for.
  b.file("source.sh",
         "package () { echo never; }\n"
         "mkdir -p output/share\n"
         "echo \"${JUX_OUTPUT-unset} $PWD\" > output/share/note\n");
  const std::string pkg = package(b);
  // The question takes its answer from standard input. Although it shows a capital Y, an empty
  // line counts as no, as the cases below expect.
  const std::string question =
      "This package does not seem to have the required 'package' function\n"
      "The source.sh file may have been created for an older JUX version\n"
      "Would you like to run the script in compatibility mode (Not Recommended)? [Y\\n] ";

  struct Case {
    const char* input;
    bool accepted;
  };
  // Blanks around the answer are ignored, and "yes" counts like "Y". The last case has no input at
  // all, so the end of input is a refusal too.
  const Case cases[] = {
      {"Y\n", true}, {"  yes \n", true}, {"\n", false}, {"n\n", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("answer: \"") + c.input + "\"");
    CliResult run = installSource(pkg, {}, c.input);
    EXPECT_NE(run.out.find("Running source.sh file...\n" + question), std::string::npos) << run.out;
    if (c.accepted) {
      ASSERT_EQ(run.status, 0) << run.err;
      // In compatibility mode the script's top-level lines run in the build directory itself and
      // JUX_OUTPUT is not set. The script's ${JUX_OUTPUT-unset}, without a colon, prints "unset"
      // only for a missing variable; one set to nothing would print nothing.
      EXPECT_EQ(readText(root_ / "share/note"), "unset " + buildDirOf(run.out) + "\n");
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(test::maskTimestamp(run.err),
                "<time> Could not install package\n"
                "Error: could not find required 'package' function in source.sh\n");
      // The script would have made output/ with its first top-level command, so its absence shows
      // that nothing was run after the refusal.
      EXPECT_FALSE(exists(temp() + "/output"));
    }
  }
}

TEST_F(SourceBuild, ConfigurationOverridesTheNameButNotTheType) {
  // Both entries set a variable that jux provides as well: the name arrives as "renamed", while
  // the type stays "source" despite the entry.
  configure(
      "compilation_env:\n"
      "  - JUX_PKG_NAME=renamed\n"
      "  - JUX_PKG_TYPE=binary\n");
  PackageBuilder b;
  b.file("pkg.info", sourcePkgInfo());
  b.file("source.sh",
         "package() { echo \"$JUX_PKG_NAME $JUX_PKG_TYPE\" > \"$JUX_OUTPUT/env\"; }\n");
  CliResult run = installSource(package(b));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(readText(root_ / "env"), "renamed source\n");
}

TEST_F(SourceBuild, SilentBuildsShowOnlyTheirOwnProgress) {
  configure("silent_compilation: true\n");
  PackageBuilder b;
  b.file("pkg.info", sourcePkgInfo());
  b.file("pre_install.sh", "echo HOOK_NOISE\n");
  // read fails only at the end of input, and only then is the stdin file written. Since the run is
  // given "typed ahead", an "eof" in the root proves that the script does not get jux's own input.
  b.file("source.sh",
         "build() { echo BUILD_NOISE; echo BUILD_ERR >&2; }\n"
         "package() { read -r line || echo \"eof\" > \"$JUX_OUTPUT/stdin\"; }\n");
  CliResult run = installSource(package(b), {"-b"}, "typed ahead\n");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Both streams are searched, so noise that merely moved from one to the other is still found.
  for (const char* noise : {"HOOK_NOISE", "BUILD_NOISE", "BUILD_ERR", "Running build()"}) {
    EXPECT_EQ((run.out + run.err).find(noise), std::string::npos) << noise;
  }
  EXPECT_NE(run.out.find("Running source.sh file...\nCopying all files...\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("running command: /usr/bin/tar /usr/bin/tar -czvf"), std::string::npos);
  EXPECT_EQ(readText(root_ / "stdin"), "eof\n");
}

TEST_F(SourceBuild, StagesOnlyFilesAndDirectoriesBelowSourceFiles) {
  PackageBuilder b;
  b.file("pkg.info", sourcePkgInfo());
  b.dir("source-files/");
  // The subshell keeps the cd away from the redirection, and LC_ALL=C fixes the order of the
  // names. The listing therefore shows what was staged plus what jux adds: output, run.sh and
  // source.
  b.file("source-files/source.sh",
         "package() { (cd \"$JUX_WORKDIR\" && LC_ALL=C ls -A) > \"$JUX_OUTPUT/staged\"; }\n");
  // The setuid bit is there to show that staging keeps more than the plain permission bits.
  b.file("source-files/tool.sh", "#!/bin/sh\n", 04751);
  b.symlink("source-files/link", "tool.sh");
  b.hardlink("source-files/hard", "source-files/tool.sh");
  b.dir("source-files/sub/");
  b.dir("source-files/sub/");  // a second member for an existing directory prints nothing
  b.file("other/x", "not staged");
  // The member's name has to begin with source-files/ as it stands; a leading "./" puts it
  // outside, though it would unpack to the same place.
  b.file("./source-files/y", "not staged either");
  const std::string pkg = package(b);

  CliResult run = installSource(pkg, {"-k"});

  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const std::string t = buildDirOf(run.out);
  EXPECT_NE(
      run.out.find("Creating temp directory at: " + t +
                   "\n"
                   "Creating File: " +
                   t +
                   "/source.sh\n"
                   "Creating File: " +
                   t +
                   "/tool.sh\n"
                   "Skipping symlink (Bundling symlinks in source packages is not supported)\n"
                   "Skipping hard link (Bundling hard links in source packages is not "
                   "supported)\n"
                   "Creating Directory: " +
                   t +
                   "/sub\n"
                   "Running source.sh file...\n"),
      std::string::npos)
      << run.out;
  EXPECT_EQ(readText(root_ / "staged"), "output\nrun.sh\nsource\nsource.sh\nsub\ntool.sh\n");
  struct stat st {};
  // Read from the directory that -k kept, since tool.sh is staged but never installed. The mask
  // 07777 includes the setuid bit.
  ASSERT_EQ(::stat((temp() + "/tool.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04751u);
}

TEST_F(SourceBuild, StagingErrorsEndTheBuild) {
  // members adds to a builder that already holds pkg.info. error is the text after "Error: ", with
  // a mark where the build directory belongs, as its name is known only after the run.
  struct Case {
    const char* name;
    std::function<void(PackageBuilder&)> members;
    std::string error;
  };
  const std::string t = "<build>";
  // 54 is the character '6', tar's type flag for a named pipe, printed as a number. The last case
  // fails because jux makes its own output directory after staging and finds the name taken.
  const Case cases[] = {
      {"named pipe", [](PackageBuilder& b) { b.fifo("source-files/pipe"); },
       "ExtractTarGz: unknown type: 54 in " + t + "/pipe"},
      {"climbing name", [](PackageBuilder& b) { b.file("source-files/../escaped", "outside"); },
       "source file source-files/../escaped would be staged outside the temporary build "
       "directory"},
      {"file without its directory",
       [](PackageBuilder& b) { b.file("source-files/missing/f", "x"); },
       "open " + t + "/missing/f: No such file or directory"},
      {"no build script", [](PackageBuilder&) {},
       "source.sh file could not be found in the temporary build directory"},
      {"source tree with an output directory",
       [](PackageBuilder& b) {
         b.dir("source-files/output/");
         b.file("source.sh", "package() { :; }\n");
       },
       "mkdir " + t + "/output: File exists"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageBuilder b;
    b.file("pkg.info", sourcePkgInfo());
    c.members(b);
    CliResult run = installSource(package(b));
    EXPECT_EQ(run.status, 1) << run.out;
    std::string error = c.error;
    // Two of the messages name no build directory and stay as they are; in the others the one mark
    // is replaced.
    if (const size_t at = error.find(t); at != std::string::npos)
      error.replace(at, t.size(), buildDirOf(run.out));
    EXPECT_EQ(test::maskTimestamp(run.err),
              "<time> Could not install package\nError: " + error + "\n");
    // A failed build leaves its directory for inspection, until the next
    // build of the name.
    EXPECT_EQ(temp(), seen(buildDirOf(run.out)));
  }
  // From a build directory directly below /var/tmp, "../escaped" would have landed here.
  EXPECT_FALSE(exists(varTmp_ / "escaped"));
}

TEST_F(SourceBuild, MakesABinaryPackageThatInstallsTheSameTree) {
  PackageBuilder b;
  b.file("pkg.info", pkgInfoText({.name = "demo",
                                  .type = "source",
                                  .keep = {"etc/demo.conf"},
                                  .depends = {"libc", "zlib"},
                                  .makeDepends = {"gcc"},
                                  .provides = {"demo-tool"}}));
  b.file("post_install.sh", "echo installed >> \"$JUX_ROOT/post.log\"\n");
  b.file("source.sh",
         "package() {\n"
         "  mkdir -p \"$JUX_OUTPUT/usr/bin\" \"$JUX_OUTPUT/etc\" \"$JUX_OUTPUT/usr/share/empty\"\n"
         "  echo tool > \"$JUX_OUTPUT/usr/bin/tool\"; chmod 4755 \"$JUX_OUTPUT/usr/bin/tool\"\n"
         "  echo conf > \"$JUX_OUTPUT/etc/demo.conf\"\n"
         "  ln -s tool \"$JUX_OUTPUT/usr/bin/t\"\n"
         "}\n");
  const std::string pkg = package(b);
  makeTree(root_ / "var/lib/jux/compiled");
  // A file that was there before, to show that clearing away pkg.info and the hook script spares
  // what the build did not put there.
  writeText(root_ / "var/lib/jux/compiled/other.jux", "left alone");

  // -f: the dependencies are not installed in the test root.
  CliResult run = installSource(pkg, {"-f", "-b"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Without the /var/tmp/ prefix, because the expected tar command needs the name twice in
  // different forms: plain in the path and escaped in the pattern.
  const std::string suffix = buildDirOf(run.out).substr(std::string_view("/var/tmp/").size());
  // In the --transform pattern slashes and the dot are escaped, so jux_source-demo.ab appears as
  // jux_source-demo\.ab. The rule turns var/tmp/jux_source-demo.ab/output/usr/bin/tool into
  // files/usr/bin/tool, the layout of a binary package. The replacement works on a copy, as
  // replace() changes its string in place, and it needs the name to contain a dot.
  EXPECT_NE(
      run.out.find("running command: /usr/bin/tar /usr/bin/tar -czvf demo-1.0.jux pkg.info "
                   "post_install.sh /var/tmp/" +
                   suffix + "/output --transform s/var\\/tmp\\/" +
                   std::string(suffix).replace(suffix.find('.'), 1, "\\.") + "\\/output/files/\n"),
      std::string::npos)
      << run.out;

  const std::string compiled = root_ / "var/lib/jux/compiled";
  std::vector<std::string> left;
  for (const char* name : {"demo-1.0.jux", "other.jux", "pkg.info", "post_install.sh"}) {
    if (exists(compiled + "/" + name))
      left.push_back(name);
  }
  EXPECT_EQ(left, (std::vector<std::string>{"demo-1.0.jux", "other.jux"}));

  const std::string made = compiled + "/demo-1.0.jux";
  // The new pkg.info is not a copy of the source package's: the type becomes binary, the
  // architecture is this machine's and the build dependencies are dropped, while the other lists
  // carry over.
  auto info = ReadPackage(made);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Type, "binary");
  EXPECT_EQ(info->Arch, GetArch());
  EXPECT_TRUE(info->MakeDepends.empty());
  EXPECT_EQ(info->Depends, (std::vector<std::string>{"libc", "zlib"}));
  EXPECT_EQ(info->Keep, (std::vector<std::string>{"etc/demo.conf"}));
  EXPECT_EQ(info->Provides, (std::vector<std::string>{"demo-tool"}));
  auto scripts = ReadPackageScripts(made);
  ASSERT_TRUE(scripts);
  // One script means that source.sh did not get into the binary package as a hook.
  EXPECT_EQ(scripts->size(), 1u);
  EXPECT_EQ(scripts->at("post_install.sh"), "echo installed >> \"$JUX_ROOT/post.log\"\n");

  TempDir fresh;
  CliResult again = jux({"install", "-y", "-f", "-R", fresh.path(), made});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  // The hook appends to post.log, so running it more often in one root than in the other would
  // show up as a difference.
  for (const char* rel : {"usr/bin/tool", "etc/demo.conf", "post.log"}) {
    EXPECT_EQ(readText(fresh / rel), readText(root_ / rel)) << rel;
  }
  struct stat st {};
  ASSERT_EQ(::stat((fresh / "usr/bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  EXPECT_TRUE(exists(fresh / "usr/share/empty"));
  char target[16] = {};
  // readlink() adds no terminator. The zeroed array and the byte held back from its size provide
  // one for the comparison below.
  ASSERT_GT(::readlink((fresh / "usr/bin/t").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "tool");
}

TEST_F(SourceBuild, AFailingTarLeavesTheRootAsItWasAndRecordsNothing) {
  PackageBuilder b;
  b.file("pkg.info", sourcePkgInfo());
  b.file("source.sh", "package() { echo x > \"$JUX_OUTPUT/x\"; }\n");
  const std::string pkg = package(b);
  // A directory sits where the archive is to go, which makes tar fail with status 2 while
  // everything before it succeeds.
  makeTree(root_ / "var/lib/jux/compiled/demo-1.0.jux");  // tar cannot write its archive

  CliResult run = installSource(pkg, {"-b"});

  EXPECT_EQ(run.status, 1);
  // tar's own complaints come first on the shared standard error.
  EXPECT_TRUE(run.err.ends_with(" Could not install package\nError: exit status 2\n")) << run.err;
  EXPECT_FALSE(exists(root_ / "x")) << "the output laid down is removed again";
  EXPECT_FALSE(exists(root_ / "var/lib/jux/installed/demo"));
  // After a failed tar the pkg.info written for the archive stays, whereas a successful run clears
  // it away.
  EXPECT_TRUE(exists(root_ / "var/lib/jux/compiled/pkg.info"));
  EXPECT_TRUE(exists(temp()));
}

// The build output is checked against the other packages' files once it is
// built, before any of it is installed; -f installs over them.
TEST_F(SourceBuild, AnOutputWithAnotherPackagesFileIsRefusedUnlessForced) {
  makeTree(root_ / "var/lib/jux/installed/other");
  writeText(root_ / "var/lib/jux/installed/other/info",
            pkgInfoText({.name = "other", .version = "1"}));
  // The record is written by hand in the form jux itself uses, file first and then its
  // directories, so that other owns usr/bin/tool without having been installed.
  writeText(root_ / "var/lib/jux/installed/other/files", "usr/bin/tool\nusr/bin/\nusr/\n");
  makeTree(root_ / "usr/bin");
  writeText(root_ / "usr/bin/tool", "other's tool\n");
  PackageBuilder b;
  b.file("pkg.info", sourcePkgInfo());
  // Only tool clashes. doc is there to show that a refusal holds back the whole output and not
  // just the file in dispute.
  b.file("source.sh",
         "package() { mkdir -p \"$JUX_OUTPUT/usr/bin\"; echo built > \"$JUX_OUTPUT/usr/bin/tool\"; "
         "echo doc > \"$JUX_OUTPUT/usr/bin/doc\"; }\n");
  const std::string pkg = package(b);

  CliResult refused = installSource(pkg);
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_TRUE(refused.out.ends_with(
      "files that other packages own:\n  usr/bin/tool (owned by other)\n"
      "skipping... cannot build package (demo) over files of other packages: remove them first, "
      "or use -f to install over them\n"))
      << refused.out;
  EXPECT_EQ(readText(root_ / "usr/bin/tool"), "other's tool\n");
  EXPECT_FALSE(exists(root_ / "usr/bin/doc"));
  EXPECT_FALSE(exists(root_ / "var/lib/jux/installed/demo"));

  CliResult forced = installSource(pkg, {"-f"});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(readText(root_ / "usr/bin/tool"), "built\n");
  EXPECT_TRUE(exists(root_ / "var/lib/jux/installed/demo"));
}

TEST_F(SourceBuild, TheExamplesBuildInstallUpgradeAndRemove) {
  // JUX_SOURCE_DIR must be a string literal, as it is joined to the rest of the path at compile
  // time. The script puts the example packages into pkgs_, where the installs below pick them up.
  CliResult packed =
      test::runProgram("/bin/sh", {JUX_SOURCE_DIR "/examples/build-examples.sh", pkgs_.path()});
  ASSERT_EQ(packed.status, 0) << packed.err;
  const std::string r = root_.path();

  CliResult built = jux({"install", "-y", "-b", "-R", r, pkgs_ / "hello-src-1.0.jux"});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  // The program is started by its path below the root, on the host and outside any namespace.
  CliResult hello = test::runProgram(r + "/usr/bin/hello", {});
  EXPECT_EQ(hello.out, "Hello from jux!\n");
  EXPECT_TRUE(exists(r + "/var/lib/jux/compiled/hello-src-1.0.jux"));

  ASSERT_EQ(jux({"install", "-y", "-R", r, pkgs_ / "hello-bin-1.0.jux"}).status, 0);
  EXPECT_TRUE(exists(r + "/usr/share/hello/notes-1.0.txt"));
  CliResult upgraded = jux({"install", "-y", "-R", r, pkgs_ / "hello-bin-1.1.jux"});
  ASSERT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
  EXPECT_NE(upgraded.out.find("hello-bin updated to 1.1"), std::string::npos) << upgraded.out;
  // This file belongs to 1.0 only, so the upgrade has to delete it as well as lay down the new
  // files.
  EXPECT_FALSE(exists(r + "/usr/share/hello/notes-1.0.txt"));
  EXPECT_EQ(readText(r + "/usr/share/hello/greeting.txt"), "Hello, world! (version 1.1)\n");
  CliResult removed = jux({"remove", "-y", "-R", r, "hello-bin"});
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_FALSE(exists(r + "/usr/share/hello"));
}

}  // namespace
}  // namespace jux
