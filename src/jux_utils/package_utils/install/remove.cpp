#include "jux_utils/package_utils/install/remove.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/database/record_scratch.h"
#include "jux_utils/package_utils/database/sweep_plan.h"
#include "jux_utils/package_utils/hooks/hooks.h"
#include "jux_utils/package_utils/install/recovery.h"
#include "jux_utils/package_utils/root/sweep.h"
#include "jux_utils/progress.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"
#include "jux_utils/sys/stop_request.h"
#include "jux_utils/try.h"

namespace jux {

namespace {

bool sameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Runs the record's post_remove.sh (open as hook) where it lies: the record
// is the only copy and stays until the hook succeeds. When the record's
// path, as bash would open it, leads elsewhere (the database lies behind a
// link of the root that points outside it, read as the running system reads
// it), the same text runs from a temporary hook file instead, so that
// nothing outside the root is run.
Status runPostRemove(Database& database, Fd hook, const std::string& pkgDir,
                     const PackageInfo& pkgInfo) {
  const std::string& rootDir = database.root().text();
  const std::string hookPath = joinPath(pkgDir, "post_remove.sh");
  struct stat opened {};
  auto byPath = statPath(hookPath);
  if (::fstat(hook.get(), &opened) == 0 && byPath && sameObject(opened, *byPath))
    return runPackageScript(hookPath, rootDir, pkgInfo, database.root().stopRequest());
  auto text = readAll(hook.get(), hookPath);
  if (!text)
    return fail(text.error());
  return runPackageScriptText("post_remove.sh", *text, rootDir, pkgInfo,
                              database.root().stopRequest());
}

// What a removal sweeps: the record's whole list, in the sweep's order
// (an older record may hold names that sort elsewhere once cleaned), less
// what other records still list.
Result<SweepPlan> planRemoval(Database& database, const std::string& pkg) {
  TRY_ASSIGN(std::vector<std::string> files, database.wholeFiles(pkg));
  if (!std::is_sorted(files.begin(), files.end(), std::greater<>()))
    std::sort(files.begin(), files.end(), std::greater<>());
  return planSweep(std::move(files), pkg, database, {});
}

// The name a record takes on its way out, after the run that began the
// removal: one rename takes the whole record out of the database, and what
// is left of it under that name is nobody's record.
std::string leavingName(pid_t owner) {
  return recordScratchName(kAsideRecordPrefix, owner);
}

Status removeLeavingRecord(Database& database, pid_t owner) {
  const int installed = database.installedDir();
  if (installed < 0)
    return {};
  const std::string name = leavingName(owner);
  return removeTreeAt(installed, name.c_str(), joinPath(database.installedPath(), name));
}

Status dropRecord(Database& database, const std::string& pkg, pid_t owner) {
  const std::string pkgDir = joinPath(database.installedPath(), pkg);
  const int installed = database.installedDir();
  if (installed < 0)
    return fail(database.root().error("open", kInstalledDir, errno));
  TRY(removeLeavingRecord(database, owner));
  const std::string name = leavingName(owner);
  if (::renameat(installed, pkg.c_str(), installed, name.c_str()) != 0)
    return fail(systemError("rename", pkgDir));
  TRY(removeLeavingRecord(database, owner));
  report(database.root(), "Removing: ", pkgDir);
  return {};
}

// What a removal does once the files are gone: the hook, unless a run
// before had started it (noteStart says it starts, before it does), then
// the record. Interrupted, the hook has been ended or never started; the
// files are gone all the same, so the record goes too, and the
// interruption is returned after it. A hook that fails keeps the record.
Status runHookAndDropRecord(Database& database, const std::string& pkg, const PackageInfo& pkgInfo,
                            pid_t owner, bool hookStarted,
                            const std::function<Status()>& noteStart) {
  Status ran;
  if (Fd hook = database.openRecordFile(pkg, "post_remove.sh")) {
    if (hookStarted) {
      report(database.root(), "The post_remove.sh of package (", pkg,
             ") had started before the interruption: it is not run again");
    } else {
      TRY(noteStart());
      ran = runPostRemove(database, std::move(hook), joinPath(database.installedPath(), pkg),
                          pkgInfo);
      if (!ran && !isInterruption(ran.error()))
        return ran;
    }
  }
  TRY(dropRecord(database, pkg, owner));
  return ran;
}

bool roomRanOut(const Error& error) {
  return error.code() == ENOSPC || error.code() == EDQUOT;
}

// The removal proper, under its journal; swept when the files are gone
// already.
Status removeUnderJournal(Journal& journal, Database& database, const std::string& pkg,
                          const PackageInfo& pkgInfo, const SweepPlan& plan, bool swept) {
  const Root& root = database.root();
  Status removed = swept ? Status() : sweepPackageFiles(plan.files, root, plan.kept);
  if (removed) {
    removed = runHookAndDropRecord(database, pkg, pkgInfo, ::getpid(), false,
                                   [&] { return journal.postRemoveStarted(root.isLive()); });
  }
  // A removal only goes forward: killed midway, the next run finishes it.
  // One that fails on its own, or is interrupted, keeps no journal: it
  // reported why.
  if (auto finished = journal.finish(); !finished && removed)
    return finished;
  return removed;
}

}  // namespace

Status RemovePackage(const std::string& pkg, Database& database) {
  TRY(recoverInterruptedRun(database));
  // A name that names no record must not reach the paths below: "..", for
  // one, would point the final recursive removal at the database itself.
  if (!isValidRecordName(pkg))
    return fail("could not get package info");
  auto pkgInfo = database.info(pkg, false);
  if (!pkgInfo)
    return fail("could not get package info");
  if (auto damaged = database.damage(pkg))
    return fail("damaged record: " + *damaged + " is not a regular file");
  TRY_ASSIGN(const SweepPlan plan, planRemoval(database, pkg));

  const Root& root = database.root();
  auto journal = Journal::begin(root, pkg, JournalOperation::Remove);
  if (journal)
    return removeUnderJournal(*journal, database, pkg, *pkgInfo, plan, false);
  if (!roomRanOut(journal.error()))
    return fail(journal.error());
  // A full file system: the files go first and make the journal's room.
  // Killed before the journal is there, the record is whole and a second
  // removal finishes the rest.
  TRY(sweepPackageFiles(plan.files, root, plan.kept));
  auto retried = Journal::begin(root, pkg, JournalOperation::Remove);
  if (!retried)
    return fail(retried.error());
  return removeUnderJournal(*retried, database, pkg, *pkgInfo, plan, true);
}

Status RemovePackage(const std::string& pkg, const std::string& rootDir) {
  const Root root = Root::open(rootDir);
  Database database(root);
  return RemovePackage(pkg, database);
}

namespace {

// The rest of a removal of a record still in place, as RemovePackage does
// it.
Status finishRecordedRemoval(Database& database, const JournalRecord& record,
                             const PackageInfo& pkgInfo) {
  const Root& root = database.root();
  TRY_ASSIGN(const SweepPlan plan, planRemoval(database, record.package));
  TRY(sweepPackageFiles(plan.files, root, plan.kept));
  return runHookAndDropRecord(database, record.package, pkgInfo, record.pid,
                              record.postRemoveStarted,
                              [&] { return appendToJournal(root, "post_remove started\n"); });
}

}  // namespace

Status completeInterruptedRemoval(Database& database, const JournalRecord& record) {
  const Root& root = database.root();
  const std::string& pkg = record.package;
  if (isValidRecordName(pkg) && database.isInstalled(pkg) && !database.damage(pkg)) {
    if (auto pkgInfo = database.info(pkg, false)) {
      // A failure (a file that cannot go, a hook that fails) ends this
      // removal as it would have ended the first: it is reported, the record
      // stays to be removed again, and the run that found it goes on, so
      // that no package can hold the root.
      Status done = finishRecordedRemoval(database, record, *pkgInfo);
      if (!done && !isInterruption(done.error())) {
        report(root, "Could not complete the interrupted removal of package (", pkg,
               "): ", done.error().message());
        return {};
      }
      TRY(done);
    }
  }
  // The record may have begun to leave.
  TRY(removeLeavingRecord(database, record.pid));
  report(root, "Completed the interrupted removal of package (", pkg, ")");
  return {};
}

}  // namespace jux
