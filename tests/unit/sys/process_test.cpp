/*
 * Checks how child processes are started, how their end becomes a result and which of their output
 * comes back. Short /bin/sh commands go through runProcess or captureOutput, and error messages
 * are compared word for word. The clean-up of environment lists is tested directly, then once more
 * through a child that prints its variables.
 */
#include "jux_utils/sys/process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace jux {
namespace {

using List = std::vector<std::string>;

ProcessSpec shell(const std::string& command) {
  return ProcessSpec{.program = "/bin/sh", .args = {"-c", command}};
}

TEST(NormalizeEnvironment, LastEntryWinsAtItsPlace) {
  struct Case {
    const char* name;
    List input;
    List expected;
  };
  // A name ends at the first "=", so "A=x=y" sets A and a bare "A" is replaced by a later "A=1".
  // The surviving entry keeps its own position, not that of the first one.
  const Case cases[] = {
      {"unique entries unchanged", {"A=1", "B=2"}, {"A=1", "B=2"}},
      {"last value at the last place", {"A=1", "B=2", "A=3"}, {"B=2", "A=3"}},
      {"empty entries dropped", {"", "A=1", ""}, {"A=1"}},
      {"entry without = kept and named whole", {"FLAG", "A=1", "FLAG"}, {"A=1", "FLAG"}},
      {"bare name is the same name", {"A", "B=1", "A=1"}, {"B=1", "A=1"}},
      {"empty value replaces", {"A=1", "A="}, {"A="}},
      {"value may hold =", {"A=x=y", "B=1"}, {"A=x=y", "B=1"}},
      {"empty list", {}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalizeEnvironment(c.input), c.expected) << c.name;
}

// The same whether the child runs on its own or below a keeper in a group
// of its own.
TEST(RunProcess, ReportsHowTheChildEnded) {
  for (bool ownGroup : {false, true}) {
    SCOPED_TRACE(ownGroup ? "in its own group" : "on its own");
    // Takes the spec by value, so the group setting is put on a copy.
    auto run = [&](ProcessSpec spec) {
      spec.ownGroup = ownGroup;
      return runProcess(spec);
    };
    EXPECT_TRUE(run(shell("exit 0")).has_value());

    auto exited = run(shell("exit 3"));
    ASSERT_FALSE(exited.has_value());
    EXPECT_EQ(exited.error().message(), "exit status 3");

    // $$ is the shell's own process id: it ends by a signal and has no exit status to report.
    auto killed = run(shell("kill -KILL $$"));
    ASSERT_FALSE(killed.has_value());
    EXPECT_EQ(killed.error().message(), "signal: killed");

    auto missing = run(ProcessSpec{.program = "/nonexistent/prog"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "fork/exec /nonexistent/prog: No such file or directory");

    // The program exists, only the directory is missing, yet the message names the program.
    auto noDir = run(ProcessSpec{.program = "/bin/true", .workDir = "/nonexistent"});
    ASSERT_FALSE(noDir.has_value());
    EXPECT_EQ(noDir.error().message(), "fork/exec /bin/true: No such file or directory");
  }
}

TEST(RunProcess, HonoursWorkingDirectoryAndEnvironment) {
  test::TempDir dir;
  ProcessSpec spec = shell("pwd > out; printf %s \"$A:$B\" >> out");
  spec.workDir = dir.path();
  // A is given twice; the 3 read back below shows that the last value reached the child.
  spec.environment = List{"A=1", "B=2", "A=3"};
  ASSERT_TRUE(runProcess(spec).has_value());
  EXPECT_EQ(test::readText(dir / "out"), dir.path() + "\n3:2");
}

TEST(RunProcess, NullStreamsConnectAllThreeToTheNullDevice) {
  // Looks at the shell's descriptors through $$, because readlink's own standard output is the
  // pipe of the command substitution.
  ProcessSpec spec =
      shell("for fd in 0 1 2; do test \"$(readlink /proc/$$/fd/$fd)\" = /dev/null || exit 1; done");
  spec.nullStreams = true;
  EXPECT_TRUE(runProcess(spec).has_value());
}

TEST(CaptureOutput, ReturnsStandardOutputOnly) {
  // The closing cat copies standard input, so the exact match also shows that the child finds its
  // input empty.
  auto out = captureOutput(shell("echo out; echo err >&2; cat"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "out\n");

  auto failed = captureOutput(shell("echo partial; exit 2"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "exit status 2");
}

TEST(CaptureOutput, ReadsLargeOutputWhole) {
  // More than a pipe holds by default on Linux (64 KiB), so the output has to be read while the
  // child is still writing.
  auto out = captureOutput(shell("head -c 200000 /dev/zero | tr '\\0' x"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, std::string(200000, 'x'));
}

}  // namespace
}  // namespace jux
