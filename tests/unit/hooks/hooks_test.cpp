/*
 * Builds the variable list a package hook is started with, then runs hooks out of real archives
 * and checks what they saw, wrote and left behind. The first two tests look at the list alone. The
 * fixture tests write an archive with package(), pass its path to ExecutePackageScripts and read
 * the files the hook itself put into the root. TMPDIR and JUXConfig.SilentCompilation belong to
 * the whole process, so the fixture sets them before a test and restores or resets them after it.
 */
#include "jux_utils/package_utils/hooks/hooks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "jux_utils/config.h"
#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/process.h"
#include "support/package_builder.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using test::TempDir;

// The quotes and the double space in Description would expose escaping or collapsed blanks in the
// entries. License, Keep and Provides are filled although no entry is expected for them, and the
// make dependencies stay empty to give "()".
PackageInfo demoInfo() {
  PackageInfo info;
  info.Name = "demo";
  info.Description = "Says \"hi\"  twice";
  info.Version = "1.0";
  info.Url = "https://example.org/demo";
  info.License = "MIT";
  info.Arch = "x86_64";
  info.Type = "binary";
  info.Keep = {"etc/demo.conf"};
  info.Depends = {"a", "b"};
  info.Provides = {"demo-tool"};
  return info;
}

TEST(BuildPackageEnvironment, AppendsThePackageEntriesInOrder) {
  PackageInfo info = demoInfo();
  // Appending does not replace: the inherited JUX_PKG_NAME=old stays where it was and the
  // package's entry follows it. The root is passed on as written, double slash included, and the
  // extra E=1 comes before the type.
  EXPECT_EQ(buildPackageEnvironment({"PATH=/bin", "JUX_PKG_NAME=old"}, "/r//x/", info, {"E=1"}),
            (std::vector<std::string>{
                "PATH=/bin",
                "JUX_PKG_NAME=old",
                "JUX_ROOT=/r//x/",
                "JUX_PKG_NAME=demo",
                "JUX_PKG_DESC=Says \"hi\"  twice",
                "JUX_PKG_VERSION=1.0",
                "JUX_PKG_URL=https://example.org/demo",
                "JUX_PKG_ARCH=x86_64",
                "JUX_PKG_DEPENDS=(\"a\" \"b\")",
                "JUX_PKG_MAKE_DEPENDS=()",
                "E=1",
                "JUX_PKG_TYPE=binary",
            }));
}

TEST(BuildPackageEnvironment, PackageTypeCannotBeOverridden) {
  PackageInfo info = demoInfo();
  // The list going in names the type three times: inherited, extra, and last the package's own.
  // Because the type is added after the extras, its value is the one that must survive
  // normalizing.
  auto env = normalizeEnvironment(
      buildPackageEnvironment({"JUX_PKG_TYPE=inherited"}, "/", info, {"JUX_PKG_TYPE=extra"}));
  EXPECT_EQ(env.back(), "JUX_PKG_TYPE=binary");
  EXPECT_EQ(std::count(env.begin(), env.end(), "JUX_PKG_TYPE=binary"), 1);

  // With nothing inherited and nothing extra the last entry still follows info.Type, so the value
  // is not fixed to "binary".
  info.Type = "source";
  EXPECT_EQ(buildPackageEnvironment({}, "/", info, {}).back(), "JUX_PKG_TYPE=source");
}

// Each test gets a private temporary directory for the hook files and a root.
class ExecutePackageScriptsTest : public testing::Test {
 protected:
  // The old value is copied into a string before setenv, which may invalidate the pointer getenv
  // returned. When TMPDIR was unset, savedTmpDir_ stays empty, and TearDown then unsets it again
  // instead of leaving an empty value.
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR"))
      savedTmpDir_ = old;
    test::makeTree(tmp_);
    test::makeTree(root_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    JUXConfig.SilentCompilation = false;
  }
  void TearDown() override {
    if (savedTmpDir_) {
      ::setenv("TMPDIR", savedTmpDir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // The silent-mode test ends with the flag set to true, which would otherwise carry over into
    // later tests.
    JUXConfig.SilentCompilation = false;
  }

  // A package with the given hooks (member name, script text).
  std::string package(const std::vector<std::pair<std::string, std::string>>& hooks) {
    // Each call writes to the same pkg_ path, so a loop over cases works on the latest archive and
    // a path returned earlier names the new content.
    test::PackageBuilder builder;
    builder.file("pkg.info", test::pkgInfoText({.name = "demo",
                                                .description = "Says \"hi\"  twice",
                                                .version = "2.5",
                                                .type = "binary",
                                                .depends = {"a", "b"}}));
    for (const auto& [name, text] : hooks)
      builder.file(name, text);
    builder.write(pkg_);
    return pkg_;
  }

  std::vector<std::string> tempFiles() {
    // The placeholder keeps a directory that cannot be listed from passing as an empty one.
    return listDir(tmp_).value_or(std::vector<std::string>{"<unlistable>"});
  }
  std::vector<std::string> rootFiles() {
    return listDir(root_).value_or(std::vector<std::string>{"<unlistable>"});
  }

  // Declared first because the three paths below are initialized from it.
  TempDir dir_;
  const std::string tmp_ = dir_ / "tmp";
  const std::string root_ = dir_ / "root";
  const std::string pkg_ = dir_ / "demo-2.5.jux";

 private:
  std::optional<std::string> savedTmpDir_;
};

TEST_F(ExecutePackageScriptsTest, HookRunsInTheRootWithThePackageEnvironment) {
  std::string pkg = package({
      {"pre_install.sh", "touch pre-ran\n"},
      {"post_install.sh",
       "{ pwd; echo \"$JUX_ROOT\"; echo \"$JUX_PKG_NAME $JUX_PKG_VERSION\";"
       " echo \"$JUX_PKG_DESC\"; echo \"$JUX_PKG_DEPENDS\"; echo \"$JUX_PKG_MAKE_DEPENDS\";"
       " echo \"$JUX_PKG_TYPE\"; echo \"$0\"; stat -L -c %a \"$0\"; head -c 12 \"$0\"; } > seen\n"},
  });

  // The last argument picks the phase: true runs post_install.sh, so the pre hook's "pre-ran" must
  // be missing from the root. The two extra slashes show that JUX_ROOT keeps the caller's spelling
  // while pwd prints the plain path.
  Status ran = ExecutePackageScripts(pkg, root_ + "//", Operation::Install, true);
  ASSERT_TRUE(ran) << ran.error().message();

  EXPECT_EQ(rootFiles(), std::vector<std::string>{"seen"});
  std::string seen = test::readText(root_ + "/seen");
  std::string expectedStart =
      root_ + "\n" + root_ + "//\ndemo 2.5\nSays \"hi\"  twice\n" + "(\"a\" \"b\")\n()\nbinary\n";
  ASSERT_EQ(seen.substr(0, expectedStart.size()), expectedStart);
  // The hook is run through a descriptor, so $0 is a /dev/fd path whose number varies. Through
  // that path the script can still read itself: mode 600, and its first 12 bytes, "{ pwd; echo ".
  EXPECT_TRUE(std::regex_match(seen.substr(expectedStart.size()),
                               std::regex("/dev/fd/[0-9]+\n600\n\\{ pwd; echo ")))
      << seen;
  EXPECT_EQ(tempFiles(), std::vector<std::string>{}) << "no copy of the hook in TMPDIR";
}

TEST_F(ExecutePackageScriptsTest, RunsNothingWithoutAMatchingHook) {
  // Any hook that ran would leave "ran" in the root. There is no pre_remove.sh here, which is what
  // the removal case relies on.
  const std::vector<std::pair<std::string, std::string>> allHooks = {
      {"pre_install.sh", "touch ran\n"}, {"post_install.sh", "touch ran\n"},
      {"pre_update.sh", "touch ran\n"},  {"post_update.sh", "touch ran\n"},
      {"post_remove.sh", "touch ran\n"},
  };
  struct Case {
    const char* name;
    bool withHooks;
    Operation operation;
    bool postOperation;
  };
  // Finding no hook counts as success, also for the values 3 and 7, which are cast to operations
  // that have no hook.
  const Case cases[] = {
      {"package without hooks", false, Operation::Install, true},
      {"no hook before a removal", true, Operation::Remove, false},
      {"unknown operation, post phase", true, static_cast<Operation>(3), true},
      {"unknown operation, pre phase", true, static_cast<Operation>(7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pkg = package(c.withHooks ? allHooks : decltype(allHooks){});
    Status ran = ExecutePackageScripts(pkg, root_, c.operation, c.postOperation);
    EXPECT_TRUE(ran) << ran.error().message();
    EXPECT_TRUE(rootFiles().empty());
    EXPECT_TRUE(tempFiles().empty());
  }
}

TEST_F(ExecutePackageScriptsTest, UnreadableArchiveFailsBeforeAnyScript) {
  Status ran = ExecutePackageScripts(dir_ / "missing.jux", root_, Operation::Install, true);
  ASSERT_FALSE(ran);
  // Just the path is pinned, not the wording around it.
  EXPECT_NE(ran.error().message().find(dir_ / "missing.jux"), std::string::npos)
      << ran.error().message();
  EXPECT_TRUE(tempFiles().empty());
}

TEST_F(ExecutePackageScriptsTest, FailingHookNamesItsStatusAndLeavesNoFile) {
  std::string pkg = package({{"pre_install.sh", "true\n"}, {"post_update.sh", "exit 3\n"}});

  // One archive serves both calls: the installation's pre phase succeeds because the failing
  // post_update.sh is not touched until the update asks for it.
  ASSERT_TRUE(ExecutePackageScripts(pkg, root_, Operation::Install, false));
  Status ran = ExecutePackageScripts(pkg, root_, Operation::Update, true);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message(), "post_update.sh of package (demo) failed: exit status 3");
  EXPECT_EQ(tempFiles(), std::vector<std::string>{});
}

// What a hook leaves running is ended with it, also a daemon that left the
// hook's process group and session.
TEST_F(ExecutePackageScriptsTest, WhatAHookLeavesRunningIsEnded) {
  // The plain sleep stays in the hook's process group, while setsid moves it into a session of its
  // own, out of reach of a signal to the group. A script's background job leads no group, so
  // setsid does not fork and $! is the pid of the sleep in both cases.
  for (const std::string start : {"sleep 300", "setsid sleep 300"}) {
    SCOPED_TRACE(start);
    std::string pkg = package({{"post_install.sh", start + " & echo $! > child.pid\n"}});
    ASSERT_TRUE(ExecutePackageScripts(pkg, root_, Operation::Install, true));
    const pid_t child = std::stoi(test::readText(root_ + "/child.pid"));
    // Gone, or at most a zombie of init's waiting to be reaped.
    bool running = ::kill(child, 0) == 0;
    // Signal 0 also succeeds for a zombie, so the state is read from /proc, where a line like "123
    // (sleep) Z 1" means it has ended. An empty read means the process vanished in between.
    if (running) {
      std::ifstream statFile("/proc/" + std::to_string(child) + "/stat");
      std::string stat((std::istreambuf_iterator<char>(statFile)),
                       std::istreambuf_iterator<char>());
      running = !stat.empty() && stat.find(") Z ") == std::string::npos;
    }
    // Not an ASSERT, so that a surviving sleep is still killed below.
    EXPECT_FALSE(running);
    if (running)
      ::kill(child, SIGKILL);
  }
}

// Puts text on descriptor 0 for the lifetime of the object.
class StdinFeed {
 public:
  // The text is written before anyone reads it, so it must fit into the pipe's buffer or the write
  // would block. Failures abort because gtest's ASSERT macros cannot be used in a constructor.
  explicit StdinFeed(const std::string& text) : saved_(::dup(0)) {
    int fds[2];
    if (::pipe(fds) != 0)
      std::abort();
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);
    if (::write(writeEnd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::abort();
    }
    ::dup2(readEnd.get(), 0);
  }
  ~StdinFeed() { ::dup2(saved_.get(), 0); }

 private:
  Fd saved_;
};

TEST_F(ExecutePackageScriptsTest, SilentModeCutsTheHookOffTheStreams) {
  // The hook records its input in a file, so that the result does not depend on the output streams
  // under test. When read meets the end of input it fails and "eof" is written.
  std::string pkg = package({{"post_install.sh",
                              "if read -r line; then echo \"got:$line\" > got; else echo eof > "
                              "got; fi\necho out\necho err >&2\n"}});
  struct Case {
    bool silent;
    const char* got;
    const char* out;
    const char* err;
  };
  const Case cases[] = {{false, "got:answer\n", "out\n", "err\n"}, {true, "eof\n", "", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.silent ? "silent" : "shared");
    JUXConfig.SilentCompilation = c.silent;
    // Made anew for each case, since the hook of the shared case consumes the line.
    StdinFeed feed("answer\n");
    // What is read here is the hook's own output, which goes straight to
    // the shared descriptors, not through the library's progress sink.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Status ran = ExecutePackageScripts(pkg, root_, Operation::Install, true);
    // Both captures are ended before the first assertion, or a failing one would leave the streams
    // redirected.
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(test::readText(root_ + "/got"), c.got);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

}  // namespace
}  // namespace jux
