#include "jux_utils/package_utils/install/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "jux_utils/general_utils.h"
#include "jux_utils/package_utils/build/source_build.h"
#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/database/dependencies.h"
#include "jux_utils/package_utils/database/entry_cleaning.h"
#include "jux_utils/package_utils/database/files_list_reader.h"
#include "jux_utils/package_utils/database/record_writer.h"
#include "jux_utils/package_utils/database/sweep_plan.h"
#include "jux_utils/package_utils/format/archive.h"
#include "jux_utils/package_utils/hooks/hooks.h"
#include "jux_utils/package_utils/install/extract.h"
#include "jux_utils/package_utils/install/recovery.h"
#include "jux_utils/package_utils/root/journal.h"
#include "jux_utils/package_utils/root/sweep.h"
#include "jux_utils/package_utils/root/transaction.h"
#include "jux_utils/progress.h"
#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"
#include "jux_utils/try.h"

namespace jux {

namespace {

Status checkCompatibility(const PackageInfo& pkgInfo, Database& database) {
  if (pkgInfo.Arch != "any" && pkgInfo.Arch != GetArch()) {
    return fail("cannot install a package with a different architecture");
  }
  std::vector<std::string> unresolved = CheckDependencies(pkgInfo, database);
  if (!unresolved.empty()) {
    return fail("Could not resolve all dependencies. Missing " + joinTexts(unresolved, ", "));
  }
  return {};
}

Result<std::vector<std::string>> layDownPayload(const PackageInfo& pkgInfo,
                                                const std::string& filename, Database& database,
                                                Transaction& transaction, bool binaryPkgFromSrc,
                                                bool keepTempDir, ScriptTableCache& scripts,
                                                bool checkConflicts) {
  if (pkgInfo.Type == "binary")
    return extractPackage(pkgInfo, filename, database, transaction, scripts, checkConflicts);
  if (pkgInfo.Type == "source") {
    return compilePackage(pkgInfo, filename, database, transaction, binaryPkgFromSrc, keepTempDir,
                          scripts, checkConflicts);
  }
  return fail("Unknown package type: " + pkgInfo.Type);
}

// The record holds each path cleaned, so that every reader agrees on it.
// Descending byte order then puts every path inside a directory before the
// directory itself, which is what the removal sweep needs.
void sortDescending(std::vector<std::string>& files) {
  cleanEntries(files);
  std::sort(files.begin(), files.end(), std::greater<>());
}

// The entries of the package's old record that the new list (sorted
// descending) lacks, in their stored order. The old list is streamed from
// the record, which stays in place until the new one replaces it, so that
// an upgrade never holds both lists whole; the sorted list is searched as it
// is, so no index of it is built.
std::vector<std::string> obsoleteFiles(Database& database, const std::string& pkg,
                                       const std::vector<std::string>& sortedFiles) {
  std::vector<std::string> obsolete;
  FilesListReader oldList;
  if (!database.openFiles(pkg, oldList))
    return obsolete;
  while (auto line = oldList.nextLine()) {
    if (!std::binary_search(sortedFiles.begin(), sortedFiles.end(), *line, std::greater<>()))
      obsolete.emplace_back(*line);
  }
  return obsolete;
}

Result<PackageRecord> recordOf(const std::string& filename, std::vector<std::string> files,
                               ScriptTableCache& scriptCache) {
  TRY_ASSIGN(std::string info, GetPackageInfoRaw(filename));
  TRY_ASSIGN(ScriptTable scripts, ReadPackageScripts(filename, scriptCache));
  PackageRecord record{std::move(files), std::move(info), std::nullopt};
  if (auto hook = scripts.find("post_remove.sh"); hook != scripts.end()) {
    record.postRemove = std::move(hook->second);
  }
  return record;
}

// On the running system new contents must be on disk before they become
// visible, or a crash leaves files that are empty or torn where whole ones
// stood: once everything is staged, and again before the record names the
// new files. One syncfs for each file system the payload reached, and the
// root's and the database's own (installed/ included: the staged record lies
// there when it is a mount of its own), is far cheaper than a sync per file,
// and covers the staged record's files too. Other
// roots (chroots, images being built) are left to their owner, who syncs
// once at the end.
Status syncOnLiveRoot(const Root& root, Transaction& transaction) {
  if (!root.isLive())
    return {};
  transaction.reached(root.fd());
  if (Fd database(root.openRaw(kDatabaseDir, O_PATH | O_DIRECTORY)); database)
    transaction.reached(database.get());
  if (Fd installed(root.openRaw(kInstalledDir, O_PATH | O_DIRECTORY)); installed)
    transaction.reached(installed.get());
  return transaction.syncReached();
}

// Sweeps the obsolete entries, except what the new version or another
// package still owns, in any spelling.
Status removeObsoleteFiles(std::vector<std::string> filesDiff,
                           const std::vector<std::string>& files, const std::string& pkg,
                           Database& database) {
  report(database.root(), "Removing obsolete files");
  auto plan = planSweep(std::move(filesDiff), pkg, database, files);
  if (!plan)
    return fail(plan.error());
  return sweepPackageFiles(plan->files, database.root(), plan->kept);
}

// The installation proper, once the checks have passed: the payload is
// staged as one transaction, the new record is staged beside the database,
// the journal says the run commits, the staged files and then the record are
// put in place, and the obsolete files go. A failure up to the record's
// place leaves the root as it was, by the journal's way back (what the way
// back cannot put back stays with the journal for the next run); past it the
// new version is installed.
Status installChecked(const std::string& filename, const PackageInfo& pkgInfo, Database& database,
                      bool force, bool binaryPkgFromSrc, bool keepTempDir,
                      ScriptTableCache& scriptCache) {
  const Root& root = database.root();
  Transaction transaction(root, pkgInfo.Name);
  auto files = layDownPayload(pkgInfo, filename, database, transaction, binaryPkgFromSrc,
                              keepTempDir, scriptCache, !force);
  if (!files)
    return fail(files.error());
  sortDescending(*files);
  std::vector<std::string> filesDiff = obsoleteFiles(database, pkgInfo.Name, *files);

  auto record = recordOf(filename, std::move(*files), scriptCache);
  if (!record)
    return fail(record.error());
  auto staged = StagedRecord::write(database, pkgInfo.Name, *record, transaction);
  if (!staged)
    return fail(staged.error());
  TRY(syncOnLiveRoot(root, transaction));
  // The last point at which a stop winds the installation back; past it,
  // finishing is quicker than undoing.
  TRY(root.checkStop());
  TRY(transaction.commitJournal(staged->device(), staged->inode(), filesDiff, root.isLive()));
  TRY(transaction.commit());
  TRY(syncOnLiveRoot(root, transaction));
  TRY(staged->putInPlace());
  // The new version is installed: nothing is undone from here. A sweep that
  // fails leaves obsolete files, as it reports.
  transaction.complete();
  staged->removeReplaced();
  Status swept;
  if (!filesDiff.empty())
    swept = removeObsoleteFiles(std::move(filesDiff), record->files, pkgInfo.Name, database);
  auto finished = transaction.finish();
  return swept ? finished : swept;
}

}  // namespace

namespace {

Status installPackage(const std::string& filename, Database& database, bool force,
                      bool binaryPkgFromSrc, bool keepTempDir) {
  TRY(recoverInterruptedRun(database));
  if (auto exists = statPath(filename); !exists && exists.error().isNotFound()) {
    return fail(exists.error());
  }
  auto pkgInfo = ReadPackage(filename);
  if (!pkgInfo)
    return fail(pkgInfo.error());
  if (!isValidRecordName(pkgInfo->Name))
    return fail("invalid package name: " + pkgInfo->Name);

  const bool packageInstalled = database.isInstalled(pkgInfo->Name);

  if (!force) {
    TRY(checkCompatibility(*pkgInfo, database));
  }

  // The pre hook, the record and the post hook all need the script table:
  // the archive is read for it once.
  const Root& root = database.root();
  ScriptTableCache scriptCache;
  scriptCache.spoolInto(root.fd());
  TRY(installChecked(filename, *pkgInfo, database, force, binaryPkgFromSrc, keepTempDir,
                     scriptCache));
  auto hook = ExecutePackageScripts(filename, root.text(),
                                    packageInstalled ? Operation::Update : Operation::Install, true,
                                    scriptCache, root.stopRequest());
  if (!hook && isInterruption(hook.error()))
    return fail(Error(hook.error().message() + std::string(kAfterInstalled), EINTR));
  if (!hook)
    return fail(Error(std::string(kInstalledBut) + hook.error().message(), hook.error().code()));
  return hook;
}

}  // namespace

Status InstallPackage(const std::string& filename, Database& database, bool force,
                      bool binaryPkgFromSrc, bool keepTempDir) {
  auto installed = installPackage(filename, database, force, binaryPkgFromSrc, keepTempDir);
  if (!installed)
    database.forgetInstalledDir();
  return installed;
}

Status InstallPackage(const std::string& filename, const std::string& rootDir, bool force,
                      bool binaryPkgFromSrc, bool keepTempDir) {
  const Root root = Root::open(rootDir);
  Database database(root);
  return InstallPackage(filename, database, force, binaryPkgFromSrc, keepTempDir);
}

}  // namespace jux
