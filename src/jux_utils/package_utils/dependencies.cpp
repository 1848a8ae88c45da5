#include "jux_utils/package_utils/dependencies.h"

#include <sys/stat.h>

#include <cerrno>

#include "jux_utils/general_utils.h"
#include "jux_utils/package_utils/database.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"

namespace jux {

namespace {

// The metadata of one record directory of the database, or nullopt when the
// entry is no directory of its own (a plain file, or a link even to a
// directory) or its info is unreadable or invalid. A damaged record satisfies
// nothing, but it must not hide what the other records leave unresolved.
std::optional<PackageInfo> readRecord(const std::string& installedDir, const std::string& entry) {
  const std::string recordDir = joinPath(installedDir, entry);
  auto status = lstatPath(recordDir);
  if (!status || !S_ISDIR(status->st_mode))
    return std::nullopt;
  return readRecordInfo(recordDir, false);
}

std::vector<std::string> unresolvedNames(std::vector<std::string> unresolved,
                                         const std::string& rootDir) {
  if (unresolved.empty())
    return unresolved;
  const std::string installedDir = installedDirOf(rootDir);
  auto entries = listDir(installedDir);
  if (!entries) {
    // Without a database there is nothing to check against; a database that
    // is there but cannot be read satisfies nothing.
    const int code = entries.error().code();
    if (code == ENOENT || code == ENOTDIR)
      return {};
    return unresolved;
  }
  for (const std::string& entry : *entries) {
    auto record = readRecord(installedDir, entry);
    if (!record)
      continue;
    unresolved = stringSliceRemove(std::move(unresolved), record->Name);
    for (const std::string& provided : record->Provides) {
      unresolved = stringSliceRemove(std::move(unresolved), provided);
    }
    if (unresolved.empty())
      break;
  }
  return unresolved;
}

}  // namespace

std::vector<std::string> CheckDependencies(const PackageInfo& pkgInfo, const std::string& rootDir) {
  return unresolvedNames(pkgInfo.Depends, rootDir);
}

std::vector<std::string> CheckMakeDependencies(const PackageInfo& pkgInfo,
                                               const std::string& rootDir) {
  return unresolvedNames(pkgInfo.MakeDepends, rootDir);
}

}  // namespace jux
