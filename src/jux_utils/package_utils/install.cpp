#include "jux_utils/package_utils/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "jux_utils/general_utils.h"
#include "jux_utils/package_utils/archive.h"
#include "jux_utils/package_utils/database.h"
#include "jux_utils/package_utils/dependencies.h"
#include "jux_utils/package_utils/extract.h"
#include "jux_utils/package_utils/hooks.h"
#include "jux_utils/package_utils/record_writer.h"
#include "jux_utils/package_utils/shared_paths.h"
#include "jux_utils/package_utils/source_build.h"
#include "jux_utils/package_utils/sweep.h"
#include "jux_utils/progress.h"
#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"

namespace jux {

namespace {

Status checkCompatibility(const PackageInfo& pkgInfo, const std::string& rootDir) {
  if (pkgInfo.Arch != "any" && pkgInfo.Arch != GetArch()) {
    return fail("cannot install a package with a different architecture");
  }
  std::vector<std::string> unresolved = CheckDependencies(pkgInfo, rootDir);
  if (!unresolved.empty()) {
    return fail("Could not resolve all dependencies. Missing " + joinTexts(unresolved, ", "));
  }
  return {};
}

Result<std::vector<std::string>> layDownPayload(const PackageInfo& pkgInfo,
                                                const std::string& filename,
                                                const std::string& rootDir, bool binaryPkgFromSrc,
                                                bool keepTempDir, ScriptTableCache& scripts) {
  if (pkgInfo.Type == "binary")
    return extractPackage(pkgInfo, filename, rootDir, scripts);
  if (pkgInfo.Type == "source") {
    return compilePackage(pkgInfo, filename, rootDir, binaryPkgFromSrc, keepTempDir, scripts);
  }
  return fail("Unknown package type: " + pkgInfo.Type);
}

// Descending byte order puts every path inside a directory before the
// directory itself, which is what the removal sweep needs.
void sortDescending(std::vector<std::string>& files) {
  std::sort(files.begin(), files.end(), std::greater<>());
}

// The old entries the new list (sorted descending) lacks, in their stored
// order. The sorted list is searched as it is, so no index of it is built.
std::vector<std::string> obsoleteFiles(const std::vector<std::string>& oldFiles,
                                       const std::vector<std::string>& sortedFiles) {
  std::vector<std::string> obsolete;
  for (const std::string& file : oldFiles) {
    if (!std::binary_search(sortedFiles.begin(), sortedFiles.end(), file, std::greater<>()))
      obsolete.push_back(file);
  }
  return obsolete;
}

Result<PackageRecord> recordOf(const std::string& filename, std::vector<std::string> files,
                               ScriptTableCache& scriptCache) {
  auto info = GetPackageInfoRaw(filename);
  if (!info)
    return fail(info.error());
  auto scripts = ReadPackageScripts(filename, scriptCache);
  if (!scripts)
    return fail(scripts.error());
  PackageRecord record{std::move(files), std::move(*info), std::nullopt};
  if (auto hook = scripts->find("post_remove.sh"); hook != scripts->end()) {
    record.postRemove = std::move(hook->second);
  }
  return record;
}

// On the running system a record must never describe files that are still
// only in the page cache, or a crash leaves a package recorded whole whose
// files are empty. One syncfs writes out the whole payload at once, far
// cheaper than a sync per file. Other roots (chroots, images being built)
// are left to their owner, who syncs once at the end.
Status syncPayloadOnLiveRoot(const std::string& rootDir) {
  Fd root(::open(rootDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root)
    return fail(systemError("open", rootDir));
  struct stat rootStat {};
  if (::fstat(root.get(), &rootStat) != 0)
    return fail(systemError("fstat", rootDir));
  auto systemRoot = statPath("/");
  if (!systemRoot)
    return fail(systemRoot.error());
  if (rootStat.st_dev != systemRoot->st_dev || rootStat.st_ino != systemRoot->st_ino)
    return {};
  if (::syncfs(root.get()) != 0)
    return fail(systemError("syncfs", rootDir));
  return {};
}

// An obsolete entry may name, in another spelling, a path the new version
// installs: "x/" where the old version had a directory and the new one has
// the file x. Sweeping it would delete what was just laid down.
// Only the few obsolete entries are held as cleaned texts; the new list,
// which may be long, is only looked through.
std::vector<std::string> withoutNewPaths(std::vector<std::string> filesDiff,
                                         const std::vector<std::string>& files) {
  std::unordered_set<std::string> obsolete;
  for (const std::string& entry : filesDiff)
    obsolete.insert(cleanPath(entry));
  std::unordered_set<std::string> stillListed;
  for (const std::string& file : files) {
    if (auto found = obsolete.find(cleanPath(file)); found != obsolete.end())
      stillListed.insert(*found);
  }
  if (!stillListed.empty()) {
    std::erase_if(filesDiff, [&stillListed](const std::string& entry) {
      return stillListed.contains(cleanPath(entry));
    });
  }
  return filesDiff;
}

// Sweeps the obsolete entries, except paths the new version or another
// package still owns.
Status removeObsoleteFiles(std::vector<std::string> filesDiff,
                           const std::vector<std::string>& files, const std::string& pkg,
                           const std::string& rootDir) {
  progressLine("Removing obsolete files");
  auto unshared = withoutSharedPaths(withoutNewPaths(std::move(filesDiff), files), pkg, rootDir);
  if (!unshared)
    return fail(unshared.error());
  return sweepPackageFiles(*unshared, rootDir);
}

}  // namespace

Status InstallPackage(const std::string& filename, const std::string& rootDir, bool force,
                      bool binaryPkgFromSrc, bool keepTempDir) {
  if (auto exists = statPath(filename); !exists && exists.error().isNotFound()) {
    return fail(exists.error());
  }
  auto pkgInfo = ReadPackage(filename);
  if (!pkgInfo)
    return fail(pkgInfo.error());
  if (!isValidRecordName(pkgInfo->Name))
    return fail("invalid package name: " + pkgInfo->Name);

  const bool packageInstalled = IsPackageInstalled(pkgInfo->Name, rootDir);
  std::vector<std::string> oldFiles;
  if (packageInstalled)
    oldFiles = GetPackageFiles(pkgInfo->Name, rootDir);

  if (!force) {
    if (auto compatible = checkCompatibility(*pkgInfo, rootDir); !compatible)
      return compatible;
  }

  // The pre hook, the record and the post hook all need the script table:
  // the archive is read for it once.
  ScriptTableCache scriptCache;
  scriptCache.spoolInto(rootDir);
  auto files =
      layDownPayload(*pkgInfo, filename, rootDir, binaryPkgFromSrc, keepTempDir, scriptCache);
  if (!files)
    return fail(files.error());
  sortDescending(*files);
  std::vector<std::string> filesDiff = obsoleteFiles(oldFiles, *files);
  std::vector<std::string>().swap(oldFiles);  // not needed any more

  auto record = recordOf(filename, std::move(*files), scriptCache);
  if (!record)
    return fail(record.error());
  if (auto synced = syncPayloadOnLiveRoot(rootDir); !synced)
    return synced;
  if (auto written = writePackageRecord(rootDir, pkgInfo->Name, *record); !written) {
    return written;
  }

  if (!filesDiff.empty()) {
    if (auto swept =
            removeObsoleteFiles(std::move(filesDiff), record->files, pkgInfo->Name, rootDir);
        !swept)
      return swept;
  }
  return ExecutePackageScripts(filename, rootDir,
                               packageInstalled ? Operation::Update : Operation::Install, true,
                               scriptCache);
}

}  // namespace jux
