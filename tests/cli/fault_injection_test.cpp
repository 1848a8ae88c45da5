#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/process.h"
#include "support/cli_runner.h"
#include "support/held_jux.h"
#include "support/package_builder.h"
#include "support/scoped_env.h"
#include "support/superuser.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using test::CliOptions;
using test::CliResult;
using test::PackageBuilder;
using test::readText;
using Names = std::vector<std::string>;

// What a record holds, as far as a reader can tell.
struct Record {
  std::string info;
  std::string files;
  bool operator==(const Record&) const = default;
};

std::optional<Record> recordIn(const std::string& root) {
  const std::string dir = root + "/var/lib/jux/installed/demo";
  if (!lstatPath(dir))
    return std::nullopt;
  // A record without a readable entry compares unequal to every whole one.
  auto info = readFile(dir + "/info");
  auto files = readFile(dir + "/files");
  return Record{info.value_or("<no info>"), files.value_or("<no files>")};
}

// How a run ended that was to be killed after some lines of its output.
struct KilledRun {
  int lines = 0;        // lines read before the kill (or the end)
  bool killed = false;  // false: it finished before the kill
};

// Runs jux, held at each line of its output until it is read, and kills it
// with SIGKILL right after the first line for which killHere holds (given
// its number and text).
KilledRun killAtLine(const std::vector<std::string>& args,
                     const std::function<bool(int, std::string_view)>& killHere) {
  const test::HeldRun run = test::runJuxHeld(args, killHere, SIGKILL);
  return {run.lines, run.reached && run.signal == SIGKILL};
}

KilledRun killAfterLines(const std::vector<std::string>& args, int lines) {
  return killAtLine(args, [&](int line, std::string_view) { return line == lines; });
}

class FaultInjectionTest : public test::SuperuserTest {
 protected:
  void SetUp() override {
    test::SuperuserTest::SetUp();
    if (IsSkipped())
      return;
    test::makeTree(hookTmp);
    writePackages();
    // The records an install of v1 and an upgrade to v2 leave, to compare with.
    const std::string reference = tmp / "reference";
    test::makeTree(reference);
    EXPECT_EQ(install(reference, v1).status, 0);
    oldRecord = recordIn(reference);
    EXPECT_EQ(install(reference, v2).status, 0);
    newRecord = recordIn(reference);
  }

  // v1 and v2 share a tree; v2 drops some of v1's files and adds others, so
  // an upgrade passes through extraction, the record and the sweep. Every
  // hook prints, giving further points to stop at.
  void writePackages() {
    auto build = [&](const std::string& version, int from, int to, const std::string& path) {
      PackageBuilder b;
      b.file("pkg.info", test::pkgInfoText({.version = version}));
      for (const char* hook :
           {"pre_install.sh", "post_install.sh", "pre_update.sh", "post_update.sh"}) {
        b.file(hook, std::string("echo ") + hook + "\n");
      }
      b.file("post_remove.sh", "echo removed " + version + "\n");
      b.dir("files/usr/");
      b.dir("files/usr/share/");
      for (int i = from; i < to; ++i)
        b.file("files/usr/share/f" + std::to_string(i), version + " " + std::to_string(i));
      b.symlink("files/usr/share/link", "f" + std::to_string(from));
      b.write(path);
    };
    build("1.0", 0, 12, v1);
    build("2.0", 6, 18, v2);
  }

  CliResult install(const std::string& root, const std::string& pkg) {
    return test::runJux({"install", "-y", "-R", root, pkg});
  }

  // The state a run killed or failed at any point must leave: the record is
  // one of the allowed ones, whole; nothing but records is inside installed/;
  // what is recorded can be removed; and the next install works and clears
  // whatever scratch the dead run left beside the database.
  void expectRecoverable(const std::string& root, const std::vector<std::optional<Record>>& allowed,
                         const std::string& label) {
    SCOPED_TRACE(label);
    std::optional<Record> got = recordIn(root);
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), got), allowed.end())
        << (got ? "files:\n" + got->files + "info:\n" + got->info : "no record");
    const Names records = listDir(root + "/var/lib/jux/installed").value_or(Names{});
    EXPECT_TRUE(records.empty() || records == Names{"demo"}) << records.size();
    if (got) {
      CliResult removed = test::runJux({"remove", "-y", "-R", root, "demo"});
      EXPECT_EQ(removed.status, 0) << removed.err;
      EXPECT_FALSE(recordIn(root));
    }
    CliResult again = install(root, v2);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(recordIn(root), newRecord);
    EXPECT_EQ(listDir(root + "/var/lib/jux").value_or(Names{}), Names{"installed"});
  }

  // A fresh root, with v1 installed when upgrading.
  std::string freshRoot(bool withV1) {
    const std::string root = tmp / ("root" + std::to_string(++roots_));
    test::makeTree(root);
    if (withV1) {
      EXPECT_EQ(install(root, v1).status, 0);
    }
    return root;
  }

  test::TempDir tmp;
  // Hooks leave their script files in TMPDIR: keep them in the test's directory.
  const std::string hookTmp = tmp / "hooks";
  test::ScopedEnv hookTmpEnv{"TMPDIR", hookTmp};
  const std::string v1 = tmp / "demo-1.0.jux";
  const std::string v2 = tmp / "demo-2.0.jux";
  std::optional<Record> oldRecord;
  std::optional<Record> newRecord;
  int roots_ = 0;
};

// jux killed after each line of its output, through a first install and
// through an upgrade: never a missing or partial record.
TEST_F(FaultInjectionTest, KilledAtAnyLineLeavesOneWholeRecord) {
  for (bool upgrade : {false, true}) {
    const std::optional<Record> before = upgrade ? oldRecord : std::nullopt;
    int kills = 0;
    int lines = 0;  // in the run that was not killed
    for (int line = 1;; ++line) {
      const std::string root = freshRoot(upgrade);
      KilledRun run = killAfterLines({"install", "-y", "-R", root, v2}, line);
      expectRecoverable(root, {before, newRecord},
                        std::string(upgrade ? "upgrade" : "install") + " killed after line " +
                            std::to_string(line));
      if (!run.killed) {
        lines = run.lines;
        break;
      }
      ++kills;
    }
    // The display alone is eight lines; the payload and hooks add more.
    EXPECT_GT(kills, 20) << (upgrade ? "upgrade" : "install");
    // The kill after the last line too came before jux ended.
    EXPECT_EQ(kills, lines) << (upgrade ? "upgrade" : "install");
  }
}

// jux killed while a hook runs: before the payload the old state stands,
// after the record the new one.
TEST_F(FaultInjectionTest, KilledFromAHookLeavesOneWholeRecord) {
  struct Case {
    std::string hook;
    bool upgrade;
    bool recorded;  // whether the new record is in place when the hook runs
  };
  const std::vector<Case> cases = {{"pre_install.sh", false, false},
                                   {"post_install.sh", false, true},
                                   {"pre_update.sh", true, false},
                                   {"post_update.sh", true, true}};
  for (const Case& c : cases) {
    PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText({.version = "2.0"}));
    b.file(c.hook, "echo kill-me; sleep 5\n");
    b.file("post_remove.sh", "echo removed 2.0\n");
    b.dir("files/usr/");
    b.dir("files/usr/share/");
    b.file("files/usr/share/f0", "2.0");
    b.write(tmp / "killer.jux");
    const std::string root = freshRoot(c.upgrade);
    std::optional<Record> before = c.upgrade ? oldRecord : std::nullopt;
    std::optional<Record> written = recordIn(root);

    KilledRun got = killAtLine({"install", "-y", "-R", root, tmp / "killer.jux"},
                               [](int, std::string_view line) { return line == "kill-me"; });

    EXPECT_TRUE(got.killed) << c.hook;
    std::optional<Record> after = recordIn(root);
    if (c.recorded) {
      ASSERT_TRUE(after) << c.hook;
      EXPECT_EQ(after->files, "usr/share/f0\nusr/share/\nusr/\n") << c.hook;
      expectRecoverable(root, {after}, c.hook);
    } else {
      EXPECT_EQ(after, written) << c.hook;
      expectRecoverable(root, {before}, c.hook);
    }
  }
}

// A hook killed by a signal fails the install with the signal's name; the
// record is where the hook's phase leaves it.
TEST_F(FaultInjectionTest, HookKilledBySignalFailsWithItsName) {
  for (const std::string hook : {"pre_install.sh", "post_install.sh"}) {
    PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText({}));
    b.file(hook, "kill -9 $$\n");
    b.file("files/a", "a");
    b.write(tmp / "p.jux");
    const std::string root = freshRoot(false);

    CliResult got = install(root, tmp / "p.jux");

    EXPECT_EQ(got.status, 1) << hook;
    const bool post = hook == "post_install.sh";
    const std::string failed = hook + " of package (demo) failed: signal: killed\n";
    EXPECT_EQ(
        test::maskTimestamp(got.err),
        post ? "<time> Package (demo) was installed, but its post hook failed\nError: " + failed
             : "<time> Could not install package\nError: " + failed)
        << hook;
    EXPECT_EQ(pathExists(root + "/a"), post) << hook;
    EXPECT_EQ(recordIn(root).has_value(), post) << hook;
    if (post) {
      EXPECT_EQ(recordIn(root)->files, "a\n");
      EXPECT_EQ(test::runJux({"remove", "-y", "-R", root, "demo"}).status, 0);
      EXPECT_FALSE(pathExists(root + "/a"));
    }
  }
}

// Scripts that mount a file system over the root run in a private mount
// namespace, so nothing outside the test sees the mount. $J is jux, $R the
// root, $T the test directory (outside the mount), the arguments follow.
CliResult inPrivateMount(const std::string& script, const std::string& root, const std::string& dir,
                         const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-m", "--", "/bin/sh", "-c", "set -u\n" + script, "sh"};
  all.insert(all.end(), args.begin(), args.end());
  CliOptions options;
  options.extraEnv = {std::string("J=") + test::juxBinary(), "R=" + root, "T=" + dir};
  return test::runProgram("/usr/bin/unshare", all, options);
}

// The file system fills up halfway through the new version's payload: the
// install fails naming the cause, and the old version stays recorded whole
// and removable.
TEST_F(FaultInjectionTest, FullFileSystemMidExtractionKeepsTheOldRecord) {
  PackageBuilder b;
  b.file("pkg.info", test::pkgInfoText({.version = "2.0"}));
  b.dir("files/usr/");
  b.file("files/usr/early", "early");
  b.file("files/usr/huge", std::string(4 << 20, '\0'));
  b.file("files/usr/late", "late");
  b.write(tmp / "huge.jux");
  const std::string root = tmp / "small";
  test::makeTree(root);

  CliResult got = inPrivateMount(
      "mount -t tmpfs -o size=1m tmpfs \"$R\" || exit 99\n"
      "\"$J\" install -y -R \"$R\" \"$1\" >/dev/null || echo v1 failed\n"
      "\"$J\" install -y -R \"$R\" \"$2\" >/dev/null 2>\"$T/err\" && echo v2 installed\n"
      "cat \"$R/var/lib/jux/installed/demo/info\" > \"$T/info\"\n"
      "cat \"$R/var/lib/jux/installed/demo/files\" > \"$T/files\"\n"
      "ls -A \"$R/var/lib/jux\"\n"
      "\"$J\" remove -y -R \"$R\" demo >/dev/null; echo removed $?\n"
      "ls -A \"$R/var/lib/jux/installed\"\n",
      root, tmp.path(), {v1, tmp / "huge.jux"});

  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "installed\nremoved 0\n");
  const std::string err = test::maskTimestamp(readText(tmp / "err"));
  EXPECT_TRUE(err.starts_with("<time> Could not install package\nError: ")) << err;
  EXPECT_TRUE(err.ends_with(": No space left on device\n")) << err;
  ASSERT_TRUE(oldRecord);
  EXPECT_EQ(readText(tmp / "info"), oldRecord->info);
  EXPECT_EQ(readText(tmp / "files"), oldRecord->files);
}

// The file system fills up among many small files, some of which are
// written while later ones are already being created: the output stops
// with the line of the file that failed and its error, and the files laid
// down before it are removed again, so the root is as it was.
TEST_F(FaultInjectionTest, FullFileSystemAmongSmallFilesStopsAtTheFileThatFailed) {
  constexpr int kFiles = 200;
  constexpr size_t kFileSize = 4096;
  auto nameOf = [](int i) {
    std::string name = std::to_string(i);
    return "f" + std::string(3 - name.size(), '0') + name;
  };
  PackageBuilder b;
  b.file("pkg.info", test::pkgInfoText({}));
  b.dir("files/d/");
  for (int i = 0; i < kFiles; ++i)
    b.file("files/d/" + nameOf(i), std::string(kFileSize, static_cast<char>('a' + i % 26)));
  b.write(tmp / "many.jux");
  const std::string root = tmp / "full";
  test::makeTree(root);

  CliResult got = inPrivateMount(
      "mount -t tmpfs -o size=256k tmpfs \"$R\" || exit 99\n"
      "\"$J\" install -y -R \"$R\" \"$1\" >\"$T/out\" 2>\"$T/err\"; echo status $?\n"
      "for f in \"$R\"/d/*; do echo \"${f##*/} $(wc -c < \"$f\")\"; done > \"$T/left\"\n",
      root, tmp.path(), {tmp / "many.jux"});

  ASSERT_EQ(got.status, 0) << got.err;
  ASSERT_EQ(got.out, "status 1\n");
  // What the extraction printed: from its first line on.
  const std::string dirLine = "Creating Directory: " + root + "/d\n";
  const std::string printed = readText(tmp / "out");
  ASSERT_NE(printed.find(dirLine), std::string::npos) << printed;
  const std::string out = printed.substr(printed.find(dirLine));
  // The lines name f000, f001, ... up to the failed file, nothing after it.
  std::string expectedOut = dirLine;
  int failed = 0;
  for (; failed < kFiles; ++failed) {
    expectedOut += "Creating File: " + root + "/d/" + nameOf(failed) + "\n";
    if (expectedOut.size() >= out.size())
      break;
  }
  ASSERT_LT(failed, kFiles) << "the file system never filled up";
  EXPECT_EQ(out, expectedOut);
  EXPECT_EQ(test::maskTimestamp(readText(tmp / "err")),
            "<time> Could not install package\nError: write " + root + "/d/" + nameOf(failed) +
                ": No space left on device\n");
  EXPECT_EQ(readText(tmp / "left"), "* \n") << "the directory it made is gone too";
}

// A root mounted read-only: an install and a removal both fail with the
// cause and change nothing; once writable again, the removal works.
TEST_F(FaultInjectionTest, ReadOnlyRootChangesNothing) {
  const std::string root = tmp / "ro";
  test::makeTree(root);
  CliResult got = inPrivateMount(
      "mount -t tmpfs tmpfs \"$R\" || exit 99\n"
      "\"$J\" install -y -R \"$R\" \"$1\" >/dev/null || echo v1 failed\n"
      "mount -o remount,ro \"$R\" || exit 98\n"
      "snapshot() { (cd \"$R\" && find . -printf '%p %s %m\\n' | sort && cat "
      "var/lib/jux/installed/demo/*); }\n"
      "snapshot > \"$T/before\"\n"
      "\"$J\" install -y -R \"$R\" \"$2\" >/dev/null 2>\"$T/install-err\"; echo install $?\n"
      "\"$J\" remove -y -R \"$R\" demo >/dev/null 2>\"$T/remove-err\"; echo remove $?\n"
      "snapshot > \"$T/after\"\n"
      "mount -o remount,rw \"$R\"\n"
      "\"$J\" remove -y -R \"$R\" demo >/dev/null; echo remove again $?\n"
      "find \"$R\" -mindepth 1 -not -type d -not -path '*/var*'\n",
      root, tmp.path(), {v1, v2});

  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, "install 1\nremove 1\nremove again 0\n");
  EXPECT_EQ(readText(tmp / "before"), readText(tmp / "after"));
  for (const std::string name : {"install", "remove"}) {
    const std::string err = test::maskTimestamp(readText(tmp / (name + "-err")));
    EXPECT_TRUE(err.starts_with("<time> Could not " + name + " package\nError: ")) << err;
    EXPECT_TRUE(err.ends_with(": Read-only file system\n")) << err;
  }
}

}  // namespace
}  // namespace jux
