#include "jux_utils/package_utils/install/remove.h"

#include <sys/stat.h>

#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/database/sweep_plan.h"
#include "jux_utils/package_utils/hooks/hooks.h"
#include "jux_utils/package_utils/install/recovery.h"
#include "jux_utils/package_utils/root/journal.h"
#include "jux_utils/package_utils/root/sweep.h"
#include "jux_utils/progress.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"
#include "jux_utils/try.h"

namespace jux {

namespace {

bool sameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Runs the record's post_remove.sh where it lies: the record is the only
// copy and stays until the hook succeeds. Only a regular file of the
// record's own is run. When the record's path, as bash would open it, leads
// elsewhere (the database lies behind a link of the root that points outside
// it, read as the running system reads it), the same text runs from a
// temporary hook file instead, so that nothing outside the root is run.
Status runPostRemove(Database& database, const std::string& pkg, const std::string& pkgDir,
                     const PackageInfo& pkgInfo) {
  Fd hook = database.openRecordFile(pkg, "post_remove.sh");
  if (!hook)
    return {};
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

}  // namespace

Status finishRemoval(const std::string& pkg, const PackageInfo& pkgInfo, Database& database) {
  const Root& root = database.root();
  const std::string pkgDir = joinPath(database.installedPath(), pkg);

  // What another package lists too stays: it is its file as well.
  auto plan = planSweep(database.files(pkg), pkg, database, {});
  if (!plan)
    return fail(plan.error());
  TRY(sweepPackageFiles(plan->files, root, plan->kept));

  // Interrupted, the hook has been ended or never started; the files are
  // gone all the same, so the record goes too, and the interruption is
  // reported after it.
  auto ran = runPostRemove(database, pkg, pkgDir, pkgInfo);
  if (!ran && !isInterruption(ran.error()))
    return ran;

  TRY(removeTreeAt(database.installedDir(), pkg.c_str(), pkgDir));
  report(database.root(), "Removing: ", pkgDir);
  return ran;
}

Status RemovePackage(const std::string& pkg, Database& database) {
  TRY(recoverInterruptedRun(database));
  // A name that names no record must not reach the paths below: "..", for
  // one, would point the final recursive removal at the database itself.
  if (!isValidRecordName(pkg))
    return fail("could not get package info");
  auto pkgInfo = database.info(pkg, false);
  if (!pkgInfo)
    return fail("could not get package info");
  // A removal only goes forward: killed midway, the next run finishes it.
  // One that fails on its own, or is interrupted, keeps no journal: it
  // reported why.
  auto journal = Journal::begin(database.root(), pkg, JournalOperation::Remove);
  if (!journal)
    return fail(journal.error());
  auto removed = finishRemoval(pkg, *pkgInfo, database);
  if (auto finished = journal->finish(); !finished && removed)
    return finished;
  return removed;
}

Status RemovePackage(const std::string& pkg, const std::string& rootDir) {
  const Root root = Root::open(rootDir);
  Database database(root);
  return RemovePackage(pkg, database);
}

}  // namespace jux
