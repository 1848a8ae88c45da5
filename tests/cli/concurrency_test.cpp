#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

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
using test::readText;
using Names = std::vector<std::string>;

// Runs of jux against one root while another run holds it. Hooks and the
// driving scripts meet through files in sync, named by $SYNC.
class ConcurrencyTest : public test::SuperuserTest {
 protected:
  ConcurrencyTest() {
    test::makeTree(root);
    test::makeTree(sync);
  }

  // A package named name with one file of its own and the given hooks.
  std::string package(const std::string& name,
                      const std::vector<std::pair<std::string, std::string>>& hooks = {}) {
    PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText({.name = name}));
    for (const auto& [hook, text] : hooks)
      b.file(hook, text);
    b.file("files/" + name, name);
    const std::string path = tmp / (name + ".jux");
    b.write(path);
    return path;
  }

  // Runs the script by sh with $J the jux binary, $R the root, $SYNC the
  // meeting directory and the arguments as $1...
  CliResult script(const std::string& text, const std::vector<std::string>& args = {}) {
    std::vector<std::string> all = {"-c", text, "sh"};
    all.insert(all.end(), args.begin(), args.end());
    CliOptions options;
    options.extraEnv = env();
    return test::runProgram("/bin/sh", all, options);
  }

  CliResult jux(const std::vector<std::string>& args) {
    CliOptions options;
    options.extraEnv = env();
    return test::runJux(args, options);
  }

  std::vector<std::string> env() const {
    return {std::string("J=") + test::juxBinary(), "R=" + root, "SYNC=" + sync};
  }

  std::string record(const std::string& name, const std::string& entry) const {
    return root + "/var/lib/jux/installed/" + name + "/" + entry;
  }

  test::TempDir tmp;
  const std::string root = tmp / "root";
  const std::string sync = tmp / "sync";
};

// Waits (up to thirty seconds) for a file to exist, or with -s to be non-empty.
constexpr const char* kAwait =
    "await() { i=0; until [ $1 \"$2\" ] || [ $i -ge 3000 ]; do sleep 0.01; i=$((i+1)); done; }\n";

TEST_F(ConcurrencyTest, TwoInstallsIntoOneRootTakeTurns) {
  const std::string first = package(
      "first", {{"pre_install.sh",
                 std::string(kAwait) + "touch \"$SYNC/started\"; await -e \"$SYNC/go\"\n"}});
  const std::string second = package("second");
  CliResult got =
      script(std::string(kAwait) +
                 "\"$J\" install -y -R \"$R\" \"$1\" >/dev/null 2>\"$SYNC/err1\" & a=$!\n"
                 "await -e \"$SYNC/started\"\n"
                 "\"$J\" install -y -R \"$R\" \"$2\" >/dev/null 2>\"$SYNC/err2\" & b=$!\n"
                 "await -s \"$SYNC/err2\"\n"
                 "kill -0 $b && echo second waits\n"
                 "test -e \"$R/second\" && echo second went ahead\n"
                 // Queries take no lock.
                 "timeout 5 \"$J\" list -l -R \"$R\"; echo list $?\n"
                 "touch \"$SYNC/go\"\n"
                 "wait $a; echo first $?; wait $b; echo second $?\n"
                 "echo $a > \"$SYNC/pid\"\n",
             {first, second});

  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "second waits\nNo packages have been installed\nlist 0\nfirst 0\nsecond 0\n");
  const std::string holder = readText(sync + "/pid");
  EXPECT_EQ(readText(sync + "/err2"), "waiting for another jux (pid " +
                                          holder.substr(0, holder.size() - 1) +
                                          ") to finish with root " + root + "\n");
  EXPECT_EQ(readText(sync + "/err1"), "");
  for (const std::string name : {"first", "second"}) {
    EXPECT_EQ(readText(record(name, "files")), name + "\n");
    EXPECT_EQ(readText(record(name, "info")), test::pkgInfoText({.name = name}));
  }
}

// A hook may query its root, but an install or remove of that root started
// from it would wait for ever for its own run: it is refused at once, and
// the refusal leaves the root as it was.
TEST_F(ConcurrencyTest, HookOfTheRunHoldingTheRootCannotChangeIt) {
  const std::string other = package("other");
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"install", "install -y -R \"$JUX_ROOT\" " + other},
      {"remove", "remove -y -R \"$JUX_ROOT\" demo"},
  };
  for (const auto& [name, command] : commands) {
    const std::string hook =
        // jux's pid: the first ancestor named jux (the hook's parent is
        // the process that keeps it).
        "p=$$; while read -r pid comm _ ppid _ < /proc/$p/stat && [ \"$comm\" != \"(jux)\" ]; do\n"
        "  p=$ppid; done; echo $pid > \"$SYNC/holder\"\n"
        "ls -A \"$JUX_ROOT\" \"$JUX_ROOT/var/lib/jux\" > \"$SYNC/before\"\n"
        "timeout 10 \"$J\" " +
        command +
        " >\"$SYNC/inner-out\" 2>\"$SYNC/inner-err\"; echo $? > \"$SYNC/inner-status\"\n"
        "ls -A \"$JUX_ROOT\" \"$JUX_ROOT/var/lib/jux\" > \"$SYNC/after\"\n"
        "\"$J\" list -l -R \"$JUX_ROOT\" > \"$SYNC/list\"\n";
    CliResult got =
        jux({"install", "-y", "-R", root, package("demo", {{"post_install.sh", hook}})});

    ASSERT_EQ(got.status, 0) << name << ": " << got.err;
    const std::string holder = readText(sync + "/holder");
    EXPECT_EQ(readText(sync + "/inner-status"), "1\n") << name;
    EXPECT_EQ(readText(sync + "/inner-out"), "") << name;
    EXPECT_EQ(test::maskTimestamp(readText(sync + "/inner-err")),
              "<time> Could not lock root directory\nError: root " + root +
                  " is held by jux (pid " + holder.substr(0, holder.size() - 1) +
                  "), an ancestor of this process: a hook cannot change the root of its own run\n")
        << name;
    EXPECT_EQ(readText(sync + "/before"), readText(sync + "/after")) << name;
    EXPECT_EQ(readText(sync + "/list"), "demo\n") << name;
    EXPECT_FALSE(pathExists(root + "/other")) << name;
    EXPECT_TRUE(pathExists(record("demo", "info"))) << name;
    ASSERT_EQ(jux({"remove", "-y", "-R", root, "demo"}).status, 0) << name;
  }
}

// jux killed with SIGKILL while its hook's daemon (out of the hook's group,
// deaf to SIGTERM) writes into the root: the root stays locked until the
// daemon is dead, so the next run, which waits for it, never sees it write.
TEST_F(ConcurrencyTest, WhatAKilledRunsHookLeftIsDeadBeforeTheNextRunHasTheRoot) {
  const std::string killed =
      package("killed", {{"pre_install.sh",
                          "setsid sh -c 'echo $$ > \"$SYNC/daemon\"; trap \"\" TERM; i=0; while :; "
                          "do i=$((i+1)); echo $i > \"$R/count\";"
                          " sleep 0.01; done' &\n"
                          "touch \"$SYNC/running\"; sleep 30\n"}});
  const std::string next = package(
      "next", {{"pre_install.sh",
                "cp \"$R/count\" \"$SYNC/seen\"; sleep 0.3; cmp -s \"$R/count\" \"$SYNC/seen\" "
                "|| echo the daemon wrote after the lock was taken > \"$SYNC/late\"\n"}});
  CliResult got = script(std::string(kAwait) +
                             "\"$J\" install -y -R \"$R\" \"$1\" >/dev/null 2>&1 & a=$!\n"
                             "await -e \"$SYNC/running\"; await -s \"$R/count\"\n"
                             "kill -9 $a; wait $a; echo killed $?\n"
                             "\"$J\" install -y -R \"$R\" \"$2\" >/dev/null 2>&1; echo next $?\n",
                         {killed, next});

  const std::string daemon = readText(sync + "/daemon");
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "killed 137\nnext 0\n");
  EXPECT_FALSE(::access((sync + "/late").c_str(), F_OK) == 0) << readText(sync + "/late");
  // Still running only if it is the daemon, whose command line names count.
  const pid_t pid = std::atoi(daemon.c_str());
  const bool running =
      pid > 1 && readFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("").find("count") !=
                     std::string::npos;
  EXPECT_FALSE(running) << "the daemon outlived the runs";
  if (running)
    ::kill(pid, SIGKILL);
}

// The lock is taken on the root itself: a run that fails before laying
// anything down leaves no trace, not even an empty database.
TEST_F(ConcurrencyTest, FailedInstallLeavesTheRootUntouched) {
  PackageBuilder b;
  b.file("pkg.info", test::pkgInfoText({.type = "Binary"}));
  b.file("files/a", "a");
  b.write(tmp / "odd.jux");
  CliResult got = jux({"install", "-y", "-R", root, tmp / "odd.jux"});

  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(test::maskTimestamp(got.err),
            "<time> Could not install package\nError: Unknown package type: Binary\n");
  EXPECT_EQ(listDir(root).value_or(Names{"?"}), Names{});
}

// A root that does not exist has nothing to lock; the commands fail as they
// always did.
TEST_F(ConcurrencyTest, MissingRootFailsAsBefore) {
  const std::string missing = tmp / "none";
  CliResult installed = jux({"install", "-y", "-R", missing, package("demo")});
  EXPECT_EQ(installed.status, 1);
  // The payload cannot be laid down, whichever call meets the missing root first.
  const std::string err = test::maskTimestamp(installed.err);
  EXPECT_TRUE(err.starts_with("<time> Could not install package\nError: ")) << err;
  EXPECT_TRUE(err.ends_with(missing + "/demo: No such file or directory\n")) << err;

  CliResult removed = jux({"remove", "-y", "-R", missing, "demo"});
  EXPECT_EQ(removed.status, 1) << removed.err;
  EXPECT_EQ(removed.out, "Package (demo) could not be found\n");
  EXPECT_FALSE(pathExists(missing));
}

}  // namespace
}  // namespace jux
