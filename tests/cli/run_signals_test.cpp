// How a run that changes a root ends when its output goes away or a signal
// arrives: the work is never left halfway, and a signal always ends the run
// with 128 + its number and a line saying so, also when it came too late to
// stop the package it arrived during.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jux_utils/sys/fs.h"
#include "support/cli_runner.h"
#include "support/package_builder.h"
#include "support/strace_shim.h"
#include "support/superuser.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace jux {
namespace {

using test::CliOptions;
using test::CliResult;
using test::PackageBuilder;
using test::Snapshot;
using test::snapshotOf;

using test::kStrace;
using test::tracedOptions;

class RunSignalsTest : public test::SuperuserTest {
 protected:
  std::string package(const std::string& name, const std::string& version, int files,
                      const std::string& postInstall = "") {
    PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText({.name = name, .version = version}));
    if (!postInstall.empty())
      b.file("post_install.sh", postInstall);
    b.dir("files/" + name + "/");
    for (int i = 0; i < files; ++i)
      b.file("files/" + name + "/file-with-a-longish-name-" + std::to_string(i), version + "\n");
    const std::string path = tmp / (name + "-" + version + ".jux");
    b.write(path);
    return path;
  }

  // The root's tree, less the journal (checked on its own).
  Snapshot stateOf(const std::string& root) const { return snapshotOf(root); }

  CliResult bash(const std::string& script, const std::vector<std::string>& args) {
    CliOptions options;
    options.extraEnv = {std::string("J=") + test::juxBinary()};
    std::vector<std::string> argv = {"-c", script, "bash"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::runProgram("/bin/bash", argv, options);
  }

  test::TempDir tmp;
};

// "jux install big.jux | head -1": the reader goes after one line and the
// install goes on to its end, hooks that print included; the reports stop.
TEST_F(RunSignalsTest, AClosedOutputStopsTheReportsAndNotTheWork) {
  const std::string big = package("big", "1.0", 3000, "echo post-install; echo more\n");
  const std::string root = tmp / "root";
  const std::string reference = tmp / "reference";
  test::makeTree(root);
  test::makeTree(reference);
  ASSERT_EQ(test::runJux({"install", "-y", "-R", reference, big}).status, 0);

  CliResult got =
      bash("\"$J\" install -y -R \"$1\" \"$2\" | head -1; echo \"${PIPESTATUS[0]}\"", {root, big});

  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "----------------\n0\n");
  EXPECT_EQ(got.err, "");
  EXPECT_NO_PROBLEMS(test::differences(stateOf(reference), stateOf(root)));
}

// SIGTERM delivered at each rename of an upgrade (strace injects it as the
// call is made), the record's own included, and with another package after
// it: the run always ends with 143 and its line, the root holds the old
// version or the new one, and no package after it is started.
TEST_F(RunSignalsTest, ASignalAtAnyRenameEndsTheRunWithItsStatus) {
  if (::access(kStrace, X_OK) != 0)
    GTEST_SKIP() << "strace is needed: apt-get install strace";
  const std::string v1 = package("demo", "1.0", 3);
  const std::string v2 = package("demo", "2.0", 4);
  const std::string next = package("next", "1.0", 1);
  const std::string reference = tmp / "reference";
  test::makeTree(reference);
  ASSERT_EQ(test::runJux({"install", "-y", "-R", reference, v1}).status, 0);
  const Snapshot oldState = stateOf(reference);
  const std::string trace = tmp / "renames.trace";
  CliResult counted = test::runProgram(
      kStrace,
      {"-f", "-qq", "-o", trace, "-e", "signal=none", "-e", "trace=rename,renameat2",
       test::juxBinary(), "install", "-y", "-R", reference, v2},
      tracedOptions());
  ASSERT_EQ(counted.status, 0) << counted.err;
  const Snapshot newState = stateOf(reference);
  const std::string calls = readFile(trace).value_or("");
  const int renames = static_cast<int>(std::count(calls.begin(), calls.end(), '\n'));
  ASSERT_GT(renames, 0);

  for (bool followed : {false, true}) {
    for (int n = 1; n <= renames; ++n) {
      SCOPED_TRACE("SIGTERM at rename " + std::to_string(n) + " of " + std::to_string(renames) +
                   (followed ? ", another package after it" : ""));
      const std::string root = tmp / ("root-" + std::to_string(followed) + "-" + std::to_string(n));
      test::makeTree(root);
      ASSERT_EQ(test::runJux({"install", "-y", "-R", root, v1}).status, 0);
      std::vector<std::string> args = {
          "-f",
          "-qq",
          "-o",
          "/dev/null",
          "-e",
          "signal=none",
          "-e",
          "trace=rename,renameat2",
          "-e",
          "inject=rename,renameat2:signal=TERM:when=" + std::to_string(n),
          test::juxBinary(),
          "install",
          "-y",
          "-R",
          root,
          v2};
      if (followed)
        args.push_back(next);

      CliResult got = test::runProgram(kStrace, args, tracedOptions());

      EXPECT_EQ(got.status, 128 + SIGTERM) << got.out << got.err;
      EXPECT_NE(got.out.find("\nInterrupted by SIGTERM"), std::string::npos) << got.out;
      EXPECT_FALSE(lstatPath(root + "/next").has_value()) << "the next package was started";
      const Snapshot state = stateOf(root);
      EXPECT_TRUE(state == oldState || state == newState)
          << "old: " << test::differences(oldState, state)
          << "new: " << test::differences(newState, state);
      (void)removeAll(root);
    }
  }
}

}  // namespace
}  // namespace jux
