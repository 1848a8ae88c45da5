// Installs, upgrades and removals of a package of a few thousand files,
// stopped at sampled moments by SIGKILL, SIGINT, SIGTERM and SIGHUP, in their
// hooks and between staging and renaming; hooks whose children outlive them;
// and a root that is "/" for the run. Whatever stops a run, the root holds
// the old state or the new one, whole, once one more run has looked at it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/process.h"
#include "support/cli_runner.h"
#include "support/held_jux.h"
#include "support/package_builder.h"
#include "support/superuser.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace jux {
namespace {

using test::CliOptions;
using test::CliResult;
using test::PackageBuilder;
using Names = std::vector<std::string>;
using test::differences;
using test::shorten;
using test::Snapshot;

constexpr const char* kDatabase = "var/lib/jux";
constexpr const char* kJournal = "var/lib/jux/journal";

std::string lowerCase(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// ---------------------------------------------------------------------------
// What a root holds.

// The root's payload: everything but the database and the paths in skip.
Snapshot snapshotOf(const std::string& root, std::set<std::string> skip = {}) {
  skip.insert(kDatabase);
  // The directories that hold the database are the database's.
  return test::snapshotOf(root, skip, {"var", "var/lib"});
}

// What a record holds.
struct Record {
  std::string info;
  std::string files;
  std::optional<std::string> postRemove;
  bool operator==(const Record&) const = default;
};

std::optional<Record> recordOf(const std::string& root, const std::string& name = "demo") {
  const std::string dir = root + "/" + kDatabase + "/installed/" + name;
  if (!lstatPath(dir))
    return std::nullopt;
  Record record{readFile(dir + "/info").value_or("<no info>"),
                readFile(dir + "/files").value_or("<no files>"), std::nullopt};
  if (lstatPath(dir + "/post_remove.sh"))
    record.postRemove = readFile(dir + "/post_remove.sh").value_or("<unreadable>");
  return record;
}

struct State {
  std::optional<Record> record;
  Snapshot tree;
};

State stateOf(const std::string& root, const std::set<std::string>& skip = {}) {
  return {recordOf(root), snapshotOf(root, skip)};
}

void findTemporaryNames(const std::string& dir, const std::string& rel, Names& out) {
  for (const std::string& name : listDir(dir).value_or(Names{})) {
    if (name.starts_with(".jux-"))
      out.push_back(rel + name);
    auto st = lstatPath(dir + "/" + name);
    if (st && S_ISDIR(st->st_mode))
      findTemporaryNames(dir + "/" + name, rel + name + "/", out);
  }
}

// What no ended run may leave: temporary names anywhere in the root, the
// journal or record scratch beside installed/, and anything in installed/
// that is no record of the packages the tests install.
Names scratchLeft(const std::string& root) {
  Names left;
  findTemporaryNames(root, "", left);
  for (const std::string& name : listDir(root + "/" + kDatabase).value_or(Names{})) {
    if (name != "installed")
      left.push_back(std::string(kDatabase) + "/" + name);
  }
  for (const std::string& name : listDir(root + "/" + kDatabase + "/installed").value_or(Names{})) {
    if (name != "demo" && name != "other")
      left.push_back(std::string(kDatabase) + "/installed/" + name);
  }
  return left;
}

std::string joined(const Names& names) {
  std::string out;
  for (const std::string& name : names)
    out += name + "\n";
  return out;
}

// Which of two states (or the one, passed twice) the root holds, judged by
// its record and then compared whole; an empty text when it holds one of
// them, else what is wrong.
std::string matchState(const State& got, const State& oldState, const State& newState,
                       bool* isNew = nullptr) {
  const State* want = nullptr;
  if (got.record == oldState.record)
    want = &oldState;
  else if (got.record == newState.record)
    want = &newState;
  const bool one = &oldState == &newState;
  if (!want) {
    return std::string(one ? "the record is not the one wanted:\n"
                           : "the record is neither the old one nor the new one:\n") +
           (got.record
                ? "files: " + shorten(got.record->files) + "\ninfo: " + shorten(got.record->info)
                : std::string("no record"));
  }
  if (isNew)
    *isNew = want == &newState;
  const std::string diff = differences(want->tree, got.tree);
  if (diff.empty())
    return "";
  const char* which = one ? "" : want == &oldState ? "old " : "new ";
  return std::string("the root holds the ") + which + "record but not its files:\n" + diff;
}

// ---------------------------------------------------------------------------
// Running jux and stopping it.

const char* signalName(int sig) {
  switch (sig) {
    case SIGKILL:
      return "SIGKILL";
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
  }
  return "?";
}

using Moment = test::LineMoment;

struct StoppedRun {
  bool reached = false;  // the moment came and the signal was sent
  bool exited = false;   // it ended by exiting, with code
  int code = -1;
  int signal = 0;  // or the signal that ended it
  bool timedOut = false;
  std::string out;
  std::string err;
};

std::string describe(const StoppedRun& run) {
  std::string how = run.exited ? "exit " + std::to_string(run.code)
                               : std::string("killed by signal ") + std::to_string(run.signal);
  if (run.timedOut)
    how += " (timed out)";
  return how + "\nstderr: " + run.err +
         "\nstdout tail: " + run.out.substr(run.out.size() > 600 ? run.out.size() - 600 : 0);
}

// Runs jux, held at each line of its output until it is read, sends the
// signal right after the moment's line, and returns once jux has ended.
StoppedRun runAndStop(const std::vector<std::string>& args, const Moment& moment, int sig,
                      const std::vector<std::string>& extraEnv = {}) {
  test::TempDir io;
  const std::string errPath = io / "stderr";
  const Fd err(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  const test::HeldRun held = test::runJuxHeld(args, moment, sig, extraEnv, err.get());
  StoppedRun run;
  run.reached = held.reached;
  run.exited = held.exited;
  run.code = held.code;
  run.signal = held.signal;
  run.timedOut = held.timedOut;
  run.out = held.out;
  run.err = readFile(errPath).value_or("");
  return run;
}

// The lines of both streams, with a fatal message's time prefix taken off.
Names outputLines(const std::string& out, const std::string& err) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  Names lines;
  for (const std::string* text : {&out, &err}) {
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);)
      lines.push_back(std::regex_replace(line, stamp, "", std::regex_constants::format_first_only));
  }
  return lines;
}

int countLines(const Names& lines, const std::function<bool(const std::string&)>& match) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), match));
}

// The run ended itself because of the signal: one line says so, and the exit
// status is 128 plus the signal's number.
void expectInterrupted(const StoppedRun& run, int sig) {
  const std::string prefix = std::string("Interrupted by ") + signalName(sig);
  const Names lines = outputLines(run.out, run.err);
  const int said =
      countLines(lines, [](const std::string& l) { return l.starts_with("Interrupted by"); });
  const int right = countLines(lines, [&](const std::string& l) { return l.starts_with(prefix); });
  EXPECT_TRUE(run.exited && run.code == 128 + sig && said == 1 && right == 1)
      << "want exit " << 128 + sig << " and one line \"" << prefix << "...\"; got " << said
      << " lines \"Interrupted by...\" and " << describe(run);
}

// Whether the process is still alive (a zombie counts as ended).
bool isRunning(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text))
    return false;
  const size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size())
    return false;
  const char state = text[close + 2];
  return state != 'Z' && state != 'X';
}

// The pids a hook wrote to the file, one or more on a line.
std::vector<pid_t> pidsIn(const std::string& path) {
  std::vector<pid_t> pids;
  std::ifstream in(path);
  for (long pid; in >> pid;)
    if (pid > 1)
      pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

// The pids still running after a grace for what ends them: a killed jux's
// keeper has to notice first, which on a loaded machine takes a while. The
// wait stops as soon as none is left.
std::vector<pid_t> stillRunning(const std::vector<pid_t>& pids) {
  std::vector<pid_t> alive = pids;
  for (int i = 0; i < 1000 && !alive.empty(); ++i) {
    std::erase_if(alive, [](pid_t pid) { return !isRunning(pid); });
    if (!alive.empty())
      ::usleep(10000);
  }
  return alive;
}

void killAll(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids)
    if (isRunning(pid))
      ::kill(pid, SIGKILL);
}

// ---------------------------------------------------------------------------
// The packages: demo 1.0 and 2.0 of a few thousand files, and a small
// unrelated package whose install serves as "one more run".

constexpr int kDirs = 20;
constexpr int kFilesPerDir = 100;

std::string dirName(int d) {
  return std::string(d < 10 ? "d0" : "d") + std::to_string(d);
}

// v1: d00..d19 with f0..f99 each. v2 drops d18 and d19 and f90..f99 of the
// others, adds d20, d21 and g0..g9 in the others, changes nine files of ten,
// the mode of one, and where the link points; a hard link stays.
void writeBigPackage(const std::string& version, const std::string& path) {
  const bool v2 = version == "2.0";
  PackageBuilder b;
  b.file("pkg.info", test::pkgInfoText({.version = version}));
  b.file("post_remove.sh", "echo removed " + version + "\n");
  b.dir("files/usr/");
  b.dir("files/usr/share/");
  for (int d = 0; d < kDirs + (v2 ? 2 : 0); ++d) {
    if (v2 && (d == 18 || d == 19))
      continue;
    const std::string dir = "files/usr/share/" + dirName(d) + "/";
    b.dir(dir);
    const bool newDir = d >= kDirs;
    for (int f = 0; f < kFilesPerDir; ++f) {
      if (v2 && !newDir && f >= 90) {
        b.file(dir + "g" + std::to_string(f - 90), "2.0 new " + std::to_string(d));
        continue;
      }
      const bool changed = v2 && (newDir || f % 10 != 0);
      const mode_t mode = v2 && d == 0 && f == 2 ? 0755 : 0644;
      b.file(dir + "f" + std::to_string(f),
             std::string(changed ? "2.0 " : "1.0 ") + dirName(d) + " " + std::to_string(f) + "\n",
             mode);
    }
  }
  b.symlink("files/usr/share/link", v2 ? "d01/f1" : "d00/f0");
  b.hardlink("files/usr/share/hard", "files/usr/share/d00/f1");
  b.write(path);
}

// The big packages, what the runs of them print, and the states they leave,
// made once for the kill points.
struct Reference {
  test::TempDir dir;
  std::string v1 = dir / "demo-1.0.jux";
  std::string v2 = dir / "demo-2.0.jux";
  State pristine;  // nothing installed (after a removal: the database's directories)
  State oldState;  // v1 installed
  State newState;  // v2 installed
  Names installLines;
  Names upgradeLines;
  Names removeLines;
};

Names linesOf(const std::string& text) {
  Names lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// The paths the small package installs, left out of every comparison.
const std::set<std::string> kOtherPaths = {"other.txt"};

CliResult install(const std::string& root, const std::string& pkg, const CliOptions& options = {}) {
  return test::runJux({"install", "-y", "-R", root, pkg}, options);
}

class TransactionTest : public ::testing::Test {
 protected:
  TransactionTest() {
    PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText({.name = "other"}));
    b.file("files/other.txt", "other\n");
    b.write(other);
  }

  void SetUp() override {
    if (!test::isRoot())
      GTEST_SKIP() << "installing needs root";
  }

  std::string newRoot() {
    const std::string root = tmp / ("root" + std::to_string(++roots_));
    test::makeTree(root);
    return root;
  }

  test::TempDir tmp;
  // A package of its own, whose install is the run after a killed one.
  const std::string other = tmp / "other-1.0.jux";
  int roots_ = 0;
};

// ---------------------------------------------------------------------------
// Kill points.

enum class Op { Install, Upgrade, Remove };

struct KillPoint {
  std::string where;
  int line = 0;  // the line of standard output after which the signal goes
  // Whether the run may already have made its changes when the signal
  // comes, so that finishing is as right as rolling back.
  bool late = false;
};

// Line numbers (from 1) of the lines that start with the prefix.
std::vector<int> linesStartingWith(const Names& lines, std::string_view prefix) {
  std::vector<int> numbers;
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with(prefix))
      numbers.push_back(static_cast<int>(i) + 1);
  return numbers;
}

int lineOf(const Names& lines, std::string_view text) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == text)
      return static_cast<int>(i) + 1;
  return 0;
}

class KillPointsTest : public TransactionTest {
 protected:
  static void SetUpTestSuite() {
    if (!test::isRoot())
      return;
    ref_ = new Reference;
    writeBigPackage("1.0", ref_->v1);
    writeBigPackage("2.0", ref_->v2);
    const std::string fresh = ref_->dir / "fresh";
    const std::string upgraded = ref_->dir / "upgraded";
    test::makeTree(fresh);
    test::makeTree(upgraded);
    CliResult got = install(fresh, ref_->v2);
    ASSERT_EQ(got.status, 0) << got.err;
    ref_->installLines = linesOf(got.out);
    ref_->newState = stateOf(fresh);
    ASSERT_EQ(install(upgraded, ref_->v1).status, 0);
    ref_->oldState = stateOf(upgraded);
    got = install(upgraded, ref_->v2);
    ASSERT_EQ(got.status, 0) << got.err;
    ref_->upgradeLines = linesOf(got.out);
    // An upgrade ends where a fresh install of the new version does.
    ASSERT_EQ(differences(ref_->newState.tree, snapshotOf(upgraded)), "");
    got = test::runJux({"remove", "-y", "-R", fresh, "demo"});
    ASSERT_EQ(got.status, 0) << got.err;
    ref_->removeLines = linesOf(got.out);
    ref_->pristine = stateOf(fresh);
    ASSERT_FALSE(ref_->pristine.record);
    ASSERT_TRUE(ref_->oldState.record && ref_->newState.record);
    ASSERT_NE(ref_->oldState.record, ref_->newState.record);
    (void)removeAll(fresh);
    (void)removeAll(upgraded);
  }

  static void TearDownTestSuite() {
    delete ref_;
    ref_ = nullptr;
  }

  void SetUp() override {
    TransactionTest::SetUp();
    if (IsSkipped())
      return;
    ASSERT_TRUE(ref_ && ref_->newState.record) << "the reference runs failed";
  }

  // Stops the operation at each point, with SIGKILL and with one of the
  // signals jux catches, and checks the root after it and after the runs
  // that follow.
  void runPoints(Op op, const std::vector<KillPoint>& points) {
    const std::vector<int> caught = {SIGINT, SIGTERM, SIGHUP};
    int runs = 0;
    for (size_t i = 0; i < points.size(); ++i) {
      ASSERT_GT(points[i].line, 0) << points[i].where << ": not in the reference output";
      for (int sig : {SIGKILL, caught[i % caught.size()]}) {
        stopAt(op, points[i], sig);
        ++runs;
      }
    }
    EXPECT_EQ(runs, static_cast<int>(2 * points.size()));
  }

  const State& oldStateOf(Op op) const {
    return op == Op::Install ? ref_->pristine : op == Op::Upgrade ? ref_->oldState : ref_->newState;
  }
  const State& newStateOf(Op op) const {
    return op == Op::Remove ? ref_->pristine : ref_->newState;
  }

  void stopAt(Op op, const KillPoint& point, int sig) {
    SCOPED_TRACE(point.where + ", " + signalName(sig));
    const std::string root = newRoot();
    if (op == Op::Upgrade) {
      ASSERT_EQ(install(root, ref_->v1).status, 0);
    }
    if (op == Op::Remove) {
      ASSERT_EQ(install(root, ref_->v2).status, 0);
    }
    const State& oldState = oldStateOf(op);
    const State& newState = newStateOf(op);
    const std::vector<std::string> args =
        op == Op::Remove ? std::vector<std::string>{"remove", "-y", "-R", root, "demo"}
                         : std::vector<std::string>{"install", "-y", "-R", root, ref_->v2};

    StoppedRun run = runAndStop(
        args, [&](int line, std::string_view) { return line == point.line; }, sig);
    ASSERT_TRUE(run.reached) << "the run ended before the point: " << describe(run);
    ASSERT_FALSE(run.timedOut) << describe(run);

    if (sig == SIGKILL) {
      EXPECT_FALSE(run.exited) << describe(run);
      const bool journal = lstatPath(root + "/" + kJournal).has_value();
      // One more run, of another package: it finds what the dead run left.
      CliResult next = install(root, other);
      EXPECT_EQ(next.status, 0) << next.err;
      // It says in one line that it found an interrupted run, if the dead
      // run had begun one; a removal's own wording is not prescribed.
      const std::string said = op == Op::Remove ? "interrupted" : "interrupted installation of";
      const Names lines = outputLines(next.out, next.err);
      EXPECT_EQ(countLines(lines,
                           [&](const std::string& l) {
                             const std::string lower = lowerCase(l);
                             return lower.find(said) != std::string::npos &&
                                    lower.find("(demo)") != std::string::npos;
                           }),
                journal ? 1 : 0)
          << next.out << next.err;
    }
    // A run that had ended before the signal came exits 0; one that the
    // signal reached after its changes were made says so all the same.
    const bool finished = sig != SIGKILL && point.late && run.exited && run.code == 0;
    if (sig != SIGKILL && !finished)
      expectInterrupted(run, sig);

    EXPECT_NO_PROBLEMS(joined(scratchLeft(root)));
    bool isNew = false;
    EXPECT_NO_PROBLEMS(matchState(stateOf(root, kOtherPaths), oldState, newState, &isNew));
    if (finished) {
      EXPECT_TRUE(isNew) << "a run that exits 0 has made its changes";
    } else if (sig != SIGKILL && op != Op::Remove &&
               (!point.late || run.out.find("was not installed") != std::string::npos)) {
      EXPECT_FALSE(isNew) << "an interrupted install leaves the root as it was";
    }

    // A rerun succeeds and ends in the new state.
    if (op == Op::Remove) {
      if (recordOf(root)) {
        CliResult again = test::runJux({"remove", "-y", "-R", root, "demo"});
        EXPECT_EQ(again.status, 0) << again.err;
      }
    } else {
      CliResult again = install(root, ref_->v2);
      EXPECT_EQ(again.status, 0) << again.err;
    }
    EXPECT_NO_PROBLEMS(matchState(stateOf(root, kOtherPaths), newState, newState));
    EXPECT_NO_PROBLEMS(joined(scratchLeft(root)));
    (void)removeAll(root);
  }

  static Reference* ref_;
};

Reference* KillPointsTest::ref_ = nullptr;

TEST_F(KillPointsTest, FreshInstallStoppedAnywhereLeavesNothingOrAllOfIt) {
  const Names& lines = ref_->installLines;
  const std::vector<int> files = linesStartingWith(lines, "Creating File: ");
  ASSERT_GT(files.size(), 1000u);
  runPoints(Op::Install, {
                             {"a quarter into the files", files[files.size() / 4]},
                             {"two thirds into the files", files[files.size() * 2 / 3]},
                             // Between staging and renaming.
                             {"after the last file", files.back(), true},
                         });
}

TEST_F(KillPointsTest, UpgradeStoppedAnywhereLeavesTheOldOrTheNewVersion) {
  const Names& lines = ref_->upgradeLines;
  const std::vector<int> files = linesStartingWith(lines, "Creating File: ");
  const int obsolete = lineOf(lines, "Removing obsolete files");
  std::vector<int> swept = linesStartingWith(lines, "Removing: ");
  ASSERT_GT(files.size(), 1000u);
  ASSERT_GT(swept.size(), 100u);
  runPoints(Op::Upgrade, {
                             {"a third into the files", files[files.size() / 3]},
                             // Between staging and renaming.
                             {"after the last file", files.back(), true},
                             {"at the sweep of obsolete files", obsolete, true},
                             {"halfway through the sweep", swept[swept.size() / 2], true},
                         });
}

TEST_F(KillPointsTest, RemovalStoppedAnywhereLeavesThePackageOrNothing) {
  const Names& lines = ref_->removeLines;
  const std::vector<int> removed = linesStartingWith(lines, "Removing: ");
  const int hook = lineOf(lines, "removed 2.0");
  ASSERT_GT(removed.size(), 1000u);
  runPoints(Op::Remove, {
                            {"a fifth into the sweep", removed[removed.size() / 5]},
                            {"three fifths into the sweep", removed[removed.size() * 3 / 5]},
                            {"in the post-removal hook", hook, true},
                        });
}

// ---------------------------------------------------------------------------
// Hooks and their processes.

class HookProcessTest : public TransactionTest {
 protected:
  // A small package; the hooks given run the script.
  std::string hooked(const std::string& version, const std::vector<std::string>& hooks,
                     const std::string& script) {
    PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText({.version = version}));
    for (const std::string& hook : hooks)
      b.file(hook, script);
    b.dir("files/opt/");
    b.file("files/opt/a", version + " a\n");
    b.file(version == "1.0" ? "files/opt/old" : "files/opt/new", version + "\n");
    const std::string path = tmp / ("hooked-" + std::to_string(++packages_) + ".jux");
    b.write(path);
    return path;
  }

  const std::string pidFile = tmp / "pids";
  const std::string hookTmp = tmp / "hook-tmp";
  int packages_ = 0;
};

// Hook lines that start "sleep 60" in the background, started as given
// (setsid leaves the hook's group and session), and write the hook's pid and
// the child's to $JUX_TEST_PIDS.
std::string backgroundChild(const std::string& start = "") {
  return start +
         " sleep 60 &\n"
         "echo \"$$ $!\" > \"$JUX_TEST_PIDS\"\n";
}

// A hook that starts a child that leaves its process group and then waits
// for it; without JUX_TEST_PIDS it does nothing.
const std::string kSleepingHook = "[ -n \"$JUX_TEST_PIDS\" ] || exit 0\n" +
                                  backgroundChild("setsid") +
                                  "echo hook-running\n"
                                  "wait\n";

// A signal while a hook runs: jux ends the hook with everything it started
// and removes the hook's script file. Where the hook came before the
// payload, the root is as it was; after it, it holds the old version or the
// new one, whole.
TEST_F(HookProcessTest, SignalDuringAHookEndsTheHookAndWhatItStarted) {
  struct Case {
    std::string hook;
    Op op;
    int sig;
    bool beforePayload;  // the hook runs before anything changes
  };
  const std::vector<Case> cases = {
      {"pre_install.sh", Op::Install, SIGTERM, true},
      {"pre_update.sh", Op::Upgrade, SIGINT, true},
      {"post_install.sh", Op::Install, SIGHUP, false},
      {"post_update.sh", Op::Upgrade, SIGTERM, false},
      {"post_remove.sh", Op::Remove, SIGINT, false},
      {"pre_update.sh", Op::Upgrade, SIGKILL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook + ", " + signalName(c.sig));
    (void)removeAll(hookTmp);
    test::makeTree(hookTmp);
    (void)removeIfExists(pidFile);
    const std::string v1 =
        hooked("1.0", c.op == Op::Remove ? Names{"post_remove.sh"} : Names{}, kSleepingHook);
    const std::string v2 = hooked("2.0", {c.hook}, kSleepingHook);
    // The state the run would end in if nothing stopped it.
    State newState;
    if (c.op != Op::Remove) {
      const std::string plain = newRoot();
      ASSERT_EQ(install(plain, v2).status, 0);
      newState = stateOf(plain);
      (void)removeAll(plain);
    }
    const std::string root = newRoot();
    if (c.op != Op::Install) {
      ASSERT_EQ(install(root, v1).status, 0);
    }
    const State before = stateOf(root, kOtherPaths);
    std::vector<std::string> args = {"install", "-y", "-R", root, v2};
    if (c.op == Op::Remove)
      args = {"remove", "-y", "-R", root, "demo"};

    StoppedRun run =
        runAndStop(args, [](int, std::string_view line) { return line == "hook-running"; }, c.sig,
                   {"JUX_TEST_PIDS=" + pidFile, "TMPDIR=" + hookTmp});
    const std::vector<pid_t> pids = pidsIn(pidFile);
    ASSERT_TRUE(run.reached) << describe(run);
    EXPECT_EQ(pids.size(), 2u);

    if (c.sig == SIGKILL) {
      EXPECT_FALSE(run.exited) << describe(run);
      const std::vector<pid_t> alive = stillRunning(pids);
      EXPECT_TRUE(alive.empty()) << alive.size() << " of the hook's processes outlived jux";
      killAll(pids);
      EXPECT_EQ(listDir(hookTmp).value_or(Names{"?"}), Names{}) << "the hook's script file";
      CliResult next = install(root, other);
      EXPECT_EQ(next.status, 0) << next.err;
    } else {
      expectInterrupted(run, c.sig);
      const std::vector<pid_t> alive = stillRunning(pids);
      EXPECT_TRUE(alive.empty()) << alive.size() << " of the hook's processes outlived jux";
      killAll(pids);
      if (c.op != Op::Remove) {
        EXPECT_EQ(listDir(hookTmp).value_or(Names{"?"}), Names{}) << "the hook's script file";
      }
    }
    EXPECT_NO_PROBLEMS(joined(scratchLeft(root)));
    const State after = stateOf(root, kOtherPaths);
    EXPECT_NO_PROBLEMS(matchState(after, before, c.beforePayload ? before : newState));
    (void)removeAll(root);
  }
}

// A hook that leaves a child running in the background, out of its group
// and session: the child is gone by the time jux exits, and no copy of the
// hook is left in TMPDIR.
TEST_F(HookProcessTest, AChildAHookLeftRunningIsGoneWhenJuxExits) {
  const std::string script = backgroundChild("setsid");
  struct Case {
    std::string hook;
    Op op;
  };
  const std::vector<Case> cases = {
      {"pre_install.sh", Op::Install},
      {"post_install.sh", Op::Install},
      {"post_update.sh", Op::Upgrade},
      {"post_remove.sh", Op::Remove},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook);
    (void)removeAll(hookTmp);
    test::makeTree(hookTmp);
    (void)removeIfExists(pidFile);
    const std::string root = newRoot();
    CliOptions options;
    options.extraEnv = {"JUX_TEST_PIDS=" + pidFile, "TMPDIR=" + hookTmp};
    const std::string v1 =
        hooked("1.0", c.op == Op::Remove ? Names{"post_remove.sh"} : Names{}, script);
    if (c.op != Op::Install) {
      ASSERT_EQ(install(root, v1).status, 0);
      killAll(pidsIn(pidFile));
      (void)removeIfExists(pidFile);
    }

    CliResult got = c.op == Op::Remove ? test::runJux({"remove", "-y", "-R", root, "demo"}, options)
                                       : install(root, hooked("2.0", {c.hook}, script), options);

    EXPECT_EQ(got.status, 0) << got.err;
    const std::vector<pid_t> pids = pidsIn(pidFile);
    EXPECT_EQ(pids.size(), 2u);
    // At once: what outlives jux outlives the lock.
    std::vector<pid_t> alive = pids;
    std::erase_if(alive, [](pid_t pid) { return !isRunning(pid); });
    EXPECT_TRUE(alive.empty()) << "the hook's child outlived jux";
    killAll(pids);
    EXPECT_EQ(listDir(hookTmp).value_or(Names{"?"}), Names{}) << "the hook's script file";
    EXPECT_NO_PROBLEMS(joined(scratchLeft(root)));
    (void)removeAll(root);
  }
}

// ---------------------------------------------------------------------------
// A live root: a private mount namespace, chrooted into a scratch root, so
// that the scratch root is "/" for jux. The host's program directories are
// bound into it read-only; the package lays its files under /opt and /etc.

constexpr const char* kLiveRootScript = R"SH(set -eu
S=$1; shift
after=$1; shift
mount --bind "$S" "$S"
for d in usr bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$d" ]; then
    [ -L "$S/$d" ] || ln -s "$(readlink "/$d")" "$S/$d"
  elif [ -d "/$d" ]; then
    mkdir -p "$S/$d"
    mount -o bind,ro "/$d" "$S/$d"
  fi
done
mkdir -p "$S/dev" "$S/proc" "$S/tmp" "$S/srv"
chmod 1777 "$S/tmp"
mount --bind /dev "$S/dev"
mount -t proc proc "$S/proc"
if [ -n "${SEPARATE_SRV:-}" ]; then mount -t tmpfs -o size=64m tmpfs "$S/srv"; fi
set +e
chroot "$S" "$@"
status=$?
set -e
eval "$after"
exit $status
)SH";

// Names in the scratch root that belong to the namespace, not the package.
const std::set<std::string> kLiveRootMounts = {"usr",   "bin",    "sbin", "lib",  "lib32",
                                               "lib64", "libx32", "dev",  "proc", "tmp",
                                               "srv",   "jux",    "pkgs", "trace"};

class LiveRootTest : public TransactionTest {
 protected:
  LiveRootTest() {
    test::makeTree(scratch / "jux");
    test::makeTree(scratch / "pkgs");
  }

  void SetUp() override {
    TransactionTest::SetUp();
    if (IsSkipped())
      return;
    auto binary = readFile(test::juxBinary());
    ASSERT_TRUE(binary);
    ASSERT_TRUE(writeFile(scratch / "jux/jux", *binary, 0755));
    ASSERT_TRUE(changeMode(scratch / "jux/jux", 0755));
  }

  // A package laid under /opt and /etc, with a post-install hook; data
  // files go to /srv when it is asked for.
  void writeLivePackage(const std::string& version, bool withSrv) {
    const bool v2 = version == "2.0";
    PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText({.version = version}));
    for (const char* hook : {"post_install.sh", "post_update.sh"})
      b.file(hook, "echo installed in \"$PWD\"\n");
    b.dir("files/etc/");
    b.file("files/etc/demo.conf", "conf " + version + "\n");
    b.dir("files/opt/");
    b.dir("files/opt/demo/");
    b.dir("files/opt/demo/bin/");
    b.file("files/opt/demo/bin/tool", "#!/bin/sh\necho " + version + "\n", 0755);
    b.symlink("files/opt/demo/bin/t", "tool");
    b.hardlink("files/opt/demo/bin/tool2", "files/opt/demo/bin/tool");
    b.dir("files/opt/demo/share/");
    for (int i = v2 ? 10 : 0; i < (v2 ? 60 : 50); ++i)
      b.file("files/opt/demo/share/s" + std::to_string(i), version + " " + std::to_string(i));
    if (withSrv) {
      b.dir("files/srv/demo/");
      for (int i = 0; i < 50; ++i)
        b.file("files/srv/demo/data" + std::to_string(i), version + " data " + std::to_string(i));
    }
    b.write(scratch / ("pkgs/demo-" + version + ".jux"));
  }

  // The states of both versions in an ordinary root: what the live root
  // must hold after each.
  void statesInAnOrdinaryRoot(State& oldState, State& newState) {
    const std::string plain = newRoot();
    ASSERT_EQ(install(plain, scratch / "pkgs/demo-1.0.jux").status, 0);
    oldState = stateOf(plain);
    ASSERT_EQ(install(plain, scratch / "pkgs/demo-2.0.jux").status, 0);
    newState = stateOf(plain);
  }

  // Takes the scratch root back to what SetUp made: the program and the
  // packages.
  void clearLiveRoot() {
    for (const std::string& name : listDir(scratch.path()).value_or(Names{})) {
      if (name != "jux" && name != "pkgs") {
        ASSERT_TRUE(removeAll(scratch / name)) << name;
      }
    }
  }

  // Runs the command in the live root, then the shell text after (outside
  // it; $S is the scratch root). With traced, /srv is a file system of its
  // own, and a run under strace must do without LeakSanitizer, which a
  // sanitizer build runs at exit and which cannot work in a traced process.
  CliResult inLiveRoot(const std::vector<std::string>& command, const std::string& after = ":",
                       bool traced = false) {
    std::vector<std::string> args = {"-m", "--",           "/bin/sh", "-c", kLiveRootScript,
                                     "sh", scratch.path(), after};
    args.insert(args.end(), command.begin(), command.end());
    CliOptions options;
    // The hooks' script files go to the live root's own /tmp.
    options.extraEnv = {"TMPDIR=/tmp"};
    if (traced) {
      const char* asan = std::getenv("ASAN_OPTIONS");
      options.extraEnv.push_back("SEPARATE_SRV=1");
      options.extraEnv.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                                 ":detect_leaks=0");
    }
    return test::runProgram("/usr/bin/unshare", args, options);
  }

  test::TempDir scratch;
};

TEST_F(LiveRootTest, InstallAndUpgradeOnTheLiveRootLeaveNoJournal) {
  writeLivePackage("1.0", false);
  writeLivePackage("2.0", false);
  State oldState, newState;
  ASSERT_NO_FATAL_FAILURE(statesInAnOrdinaryRoot(oldState, newState));

  for (const auto& [version, want] : {std::pair{"1.0", &oldState}, std::pair{"2.0", &newState}}) {
    SCOPED_TRACE(version);
    CliResult got = inLiveRoot(
        {"/jux/jux", "install", "-y", "-R", "/", std::string("/pkgs/demo-") + version + ".jux"});
    ASSERT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_NE(got.out.find("installed in /\n"), std::string::npos) << got.out;
    const State live = stateOf(scratch.path(), kLiveRootMounts);
    EXPECT_EQ(live.record, want->record);
    EXPECT_NO_PROBLEMS(differences(want->tree, live.tree));
    EXPECT_NO_PROBLEMS(joined(scratchLeft(scratch.path())));
  }
}

// On the live root the new files are on disk before they take their names
// and before the record names them: every file system the run writes to is
// synced, once each, rather than file by file.
TEST_F(LiveRootTest, EveryFileSystemTheRunWritesIsSyncedOnce) {
  writeLivePackage("1.0", true);
  writeLivePackage("2.0", true);
  // v1 and the upgrade run in one namespace, so /srv keeps v1's files.
  const std::string after =
      "chroot \"$S\" /usr/bin/strace -f -qq -y -e signal=none -e trace=syncfs,fsync,fdatasync,sync "
      "-o /trace /jux/jux install -y -R / /pkgs/demo-2.0.jux >/dev/null || exit 97\n"
      "ls -A \"$S/srv/demo\" | wc -l\n";
  CliResult got =
      inLiveRoot({"/jux/jux", "install", "-y", "-R", "/", "/pkgs/demo-1.0.jux"}, after, true);
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  ASSERT_TRUE(got.out.ends_with("\n50\n")) << got.out;

  auto trace = readFile(scratch / "trace");
  ASSERT_TRUE(trace) << trace.error().message();
  static const std::regex syncfs(R"(syncfs\(\d+<([^>]*)>\)\s*= 0)");
  static const std::regex perFile(R"(\b(fsync|fdatasync)\()");
  int srv = 0;
  int rest = 0;
  for (auto it = std::sregex_iterator(trace->begin(), trace->end(), syncfs);
       it != std::sregex_iterator(); ++it) {
    const std::string path = (*it)[1];
    (path == "/srv" || path.starts_with("/srv/") ? srv : rest)++;
  }
  const auto perFileSyncs = std::distance(
      std::sregex_iterator(trace->begin(), trace->end(), perFile), std::sregex_iterator());
  EXPECT_GE(srv, 1) << "/srv, a file system of its own, was never synced:\n" << *trace;
  EXPECT_GE(rest, 1) << "the root's file system was never synced:\n" << *trace;
  EXPECT_LT(perFileSyncs, 20) << "the upgrade writes over a hundred files:\n" << *trace;
  EXPECT_NO_PROBLEMS(joined(scratchLeft(scratch.path())));
}

// On the running system every sync stands between a step and the next: a
// sync that fails anywhere in an upgrade, be it the payload's, the
// journal's or the record's, must end the run with the old version whole
// and nothing of the attempt left. strace counts each call kind apart, so
// each kind fails in turn at its first, second, ... call until a run
// makes fewer.
TEST_F(LiveRootTest, AFailedSyncAnywhereInAnUpgradeLeavesTheOldVersionWhole) {
  writeLivePackage("1.0", false);
  writeLivePackage("2.0", false);
  State oldState, newState;
  ASSERT_NO_FATAL_FAILURE(statesInAnOrdinaryRoot(oldState, newState));

  for (const char* kind : {"syncfs", "fsync", "fdatasync", "msync"}) {
    int failed = 0;
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE(std::string(kind) + " failing at call " + std::to_string(nth));
      clearLiveRoot();
      const std::string after =
          std::string("chroot \"$S\" /usr/bin/strace -f -qq -e signal=none ") + "-e trace=" + kind +
          " -e inject=" + kind + ":error=EIO:when=" + std::to_string(nth) +
          " -o /trace /jux/jux install -y -R / " +
          "/pkgs/demo-2.0.jux >/dev/null 2>&1 && echo \"upgrade 0\" || echo \"upgrade $?\"\n";
      CliResult got =
          inLiveRoot({"/jux/jux", "install", "-y", "-R", "/", "/pkgs/demo-1.0.jux"}, after, true);
      ASSERT_EQ(got.status, 0) << got.out << got.err;
      const bool injected =
          readFile(scratch / "trace").value_or("").find("(INJECTED)") != std::string::npos;
      const State live = stateOf(scratch.path(), kLiveRootMounts);
      EXPECT_NO_PROBLEMS(joined(scratchLeft(scratch.path())));
      if (!injected) {
        EXPECT_TRUE(got.out.ends_with("upgrade 0\n")) << got.out;
        EXPECT_EQ(live.record, newState.record);
        EXPECT_NO_PROBLEMS(differences(newState.tree, live.tree));
        break;
      }
      ++failed;
      EXPECT_TRUE(got.out.ends_with("upgrade 1\n")) << got.out;
      EXPECT_EQ(live.record, oldState.record);
      EXPECT_NO_PROBLEMS(differences(oldState.tree, live.tree));
      ASSERT_LT(nth, 50) << "the upgrade never stops making " << kind << " calls";
    }
    std::cout << "[ syncs    ] " << kind << ": " << failed << " calls failed in turn\n";
    if (std::string_view(kind) == "syncfs") {
      EXPECT_GT(failed, 0) << "the upgrade on the running system syncs nothing";
    }
  }
}

// On the running system the journal names every entry the extraction may
// make, and is synced, before the first entry is made: in the order of the
// calls, the journal's fsync and its directory's come before the first
// mkdirat, symlinkat, linkat or exclusive create of the payload.
TEST_F(LiveRootTest, TheIntentsAreOnDiskBeforeTheFirstEntryIsMade) {
  writeLivePackage("1.0", false);
  const std::string after =
      "chroot \"$S\" /usr/bin/strace -qq -y -e signal=none "
      "-e trace=fsync,fdatasync,msync,mkdirat,symlinkat,linkat,openat "
      "-o /trace /jux/jux install -y -R / /pkgs/demo-1.0.jux >/dev/null || exit 97\n";
  CliResult got = inLiveRoot({"/bin/true"}, after, true);
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  auto trace = readFile(scratch / "trace");
  ASSERT_TRUE(trace) << trace.error().message();
  static const std::regex journalSync(R"(^fsync\(\d+</var/lib/jux/journal>\)\s*= 0)");
  static const std::regex directorySync(R"(^fsync\(\d+</var/lib/jux>\)\s*= 0)");
  static const std::regex made(
      R"(^(mkdirat|symlinkat|linkat)\(.*</(etc|opt)\b.*= 0$|^openat\(.*O_EXCL.*= \d+</(etc|opt)/)");
  std::optional<size_t> journalSynced, directorySynced, firstMade;
  size_t perFileSyncs = 0;
  std::istringstream lines(*trace);
  std::string line;
  for (size_t at = 0; std::getline(lines, line); ++at) {
    if (!firstMade && std::regex_search(line, made))
      firstMade = at;
    if (!journalSynced && std::regex_search(line, journalSync))
      journalSynced = at;
    if (!directorySynced && std::regex_search(line, directorySync))
      directorySynced = at;
    if (!firstMade && (line.starts_with("fsync(") || line.starts_with("fdatasync(")))
      ++perFileSyncs;
  }
  ASSERT_TRUE(firstMade && journalSynced && directorySynced) << *trace;
  EXPECT_LT(*journalSynced, *firstMade) << *trace;
  EXPECT_LT(*directorySynced, *firstMade) << *trace;
  EXPECT_EQ(perFileSyncs, 2u) << "one sync of the journal, not one per entry:\n" << *trace;
}

// A power loss keeps what was synced: of the journal of a run that had not
// committed, the lines up to its intents, and of what the run made, any of
// it. The journal is cut back to its intents; true when that lost lines.
bool loseUnsyncedLines(const std::string& journal) {
  auto text = readFile(journal);
  if (!text)
    return false;
  const std::string written = text->substr(0, std::min(text->find('\0'), text->size()));
  const size_t last = written.rfind("\nI ");
  if (written.find("\nE\n") != std::string::npos || last == std::string::npos)
    return false;
  const size_t end = written.find('\n', last + 1) + 1;
  if (end == written.size())
    return false;
  return static_cast<bool>(writeFile(journal, written.substr(0, end), 0600));
}

// The calls of an install on the running system that make payload entries,
// by their number among the calls of their kind in the traced trace: first,
// last and a few between, and every one of the rarer kinds.
std::vector<std::pair<std::string, int>> extractionCalls(const std::string& trace) {
  static const std::regex call(R"(^(openat|mkdirat|symlinkat|linkat)\()");
  static const std::regex made(
      R"(^(mkdirat|symlinkat|linkat)\(\d+</(etc|opt)|O_EXCL.*= \d+</(etc|opt)/)");
  std::map<std::string, int> counts;
  std::vector<std::pair<std::string, int>> creates, points;
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch kind;
    if (!std::regex_search(line, kind, call))
      continue;
    const int nth = ++counts[kind[1]];
    if (!std::regex_search(line, made))
      continue;
    (kind[1] == "openat" ? creates : points).emplace_back(kind[1], nth);
  }
  for (size_t i = 0; i < creates.size(); i += std::max<size_t>(1, creates.size() / 4))
    points.push_back(creates[i]);
  if (!creates.empty())
    points.push_back(creates.back());
  return points;
}

// A fresh install and an upgrade on the running system, killed at calls
// that make payload entries, then cut back to what a power loss would have
// kept of the journal: the next run leaves the root as it was before the
// killed one, with no entry and no temporary name of it left.
TEST_F(LiveRootTest, APowerLossDuringTheExtractionLeavesNothingOfTheRun) {
  writeLivePackage("1.0", false);
  writeLivePackage("2.0", false);
  State oldState, newState;
  ASSERT_NO_FATAL_FAILURE(statesInAnOrdinaryRoot(oldState, newState));

  int cut = 0;
  for (const bool upgrade : {false, true}) {
    const std::string version = upgrade ? "2.0" : "1.0";
    const std::vector<std::string> first =
        upgrade
            ? std::vector<std::string>{"/jux/jux", "install", "-y", "-R", "/", "/pkgs/demo-1.0.jux"}
            : std::vector<std::string>{"/bin/true"};
    const std::string install = " -o /trace /jux/jux install -y -R / /pkgs/demo-" + version +
                                ".jux >/dev/null 2>&1 && echo \"run 0\" || echo \"run $?\"\n";
    clearLiveRoot();
    CliResult got = inLiveRoot(first,
                               "chroot \"$S\" /usr/bin/strace -qq -y -e signal=none "
                               "-e trace=openat,mkdirat,symlinkat,linkat" +
                                   install,
                               true);
    ASSERT_TRUE(got.out.ends_with("run 0\n")) << got.out << got.err;
    const auto points = extractionCalls(readFile(scratch / "trace").value_or(""));
    ASSERT_GT(points.size(), 6u) << readFile(scratch / "trace").value_or("");
    for (const auto& [call, nth] : points) {
      SCOPED_TRACE(version + ", killed at " + call + " " + std::to_string(nth));
      clearLiveRoot();
      got = inLiveRoot(first,
                       "chroot \"$S\" /usr/bin/strace -qq -e signal=none -e trace=" + call +
                           " -e inject=" + call + ":signal=KILL:when=" + std::to_string(nth) +
                           install,
                       true);
      ASSERT_TRUE(got.out.ends_with("run 137\n")) << got.out << got.err;
      cut += loseUnsyncedLines(scratch / "var/lib/jux/journal") ? 1 : 0;
      got = inLiveRoot({"/jux/jux", "install", "-y", "-R", "/"});
      ASSERT_EQ(got.status, 0) << got.out << got.err;
      const State live = stateOf(scratch.path(), kLiveRootMounts);
      EXPECT_NO_PROBLEMS(joined(scratchLeft(scratch.path())));
      EXPECT_FALSE(pathExists(scratch / "var/lib/jux/journal"));
      if (upgrade) {
        EXPECT_EQ(live.record, oldState.record);
        EXPECT_NO_PROBLEMS(differences(oldState.tree, live.tree));
      } else {
        EXPECT_FALSE(live.record);
        EXPECT_FALSE(pathExists(scratch / "etc") || pathExists(scratch / "opt"))
            << joined(listDir(scratch.path()).value_or(Names{}));
      }
    }
  }
  EXPECT_GT(cut, 8) << "few runs were killed with lines a power loss would take";
}

}  // namespace
}  // namespace jux
