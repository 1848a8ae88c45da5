#include "jux_utils/package_utils/database/dependencies.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "jux_utils/general_utils.h"
#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/database/install_set.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"

namespace jux {

namespace {

// The metadata of one record directory of the database, or nullopt when the
// entry is no directory of its own (a plain file, or a link even to a
// directory) or its info is unreadable or invalid. A damaged record satisfies
// nothing, but it must not hide what the other records leave unresolved.
std::optional<PackageInfo> readRecord(Database& database, const std::string& entry) {
  struct stat st {};
  if (::fstatat(database.installedDir(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(st.st_mode))
    return std::nullopt;
  return database.info(entry, false);
}

bool hasNoDatabase(Database& database) {
  return database.installedDir() < 0 && (errno == ENOENT || errno == ENOTDIR);
}

// What a root without a database satisfies. A target root without one has
// nothing installed; the running system's build tools come from its own
// package manager, so a host without a database has them all.
enum class WithoutDatabase { nothingInstalled, everythingProvided };

// Takes out of unresolved one occurrence of the record's name and of each
// name it provides. What is left does not depend on the order in which the
// records are seen.
void satisfyBy(const PackageInfo& record, std::vector<std::string>& unresolved) {
  unresolved = stringSliceRemove(std::move(unresolved), record.Name);
  for (const std::string& provided : record.Provides)
    unresolved = stringSliceRemove(std::move(unresolved), provided);
}

std::vector<std::string> unresolvedNames(std::vector<std::string> unresolved, Database& database,
                                         WithoutDatabase withoutDatabase) {
  if (unresolved.empty())
    return unresolved;
  if (withoutDatabase == WithoutDatabase::everythingProvided && hasNoDatabase(database))
    return {};
  // Most dependencies name a record: those are read first, by name, so
  // that the database is listed, and every other record's metadata read
  // (2,000 of them in a large database), only for what a provided name must
  // satisfy.
  std::vector<std::string> readByName;
  for (const std::string& name : std::vector<std::string>(unresolved)) {
    // A name that names no record directory ("..", "a/b") is never used
    // as a path: only the listing can satisfy it.
    if (!isValidRecordName(name) ||
        std::find(readByName.begin(), readByName.end(), name) != readByName.end())
      continue;
    if (auto record = readRecord(database, name)) {
      readByName.push_back(name);
      satisfyBy(*record, unresolved);
    }
  }
  if (unresolved.empty())
    return unresolved;
  auto entries = database.names();
  // A database that is there but cannot be listed satisfies nothing more.
  if (!entries)
    return unresolved;
  std::sort(readByName.begin(), readByName.end());
  for (const std::string& entry : *entries) {
    if (unresolved.empty())
      break;
    if (std::binary_search(readByName.begin(), readByName.end(), entry))
      continue;
    if (auto record = readRecord(database, entry))
      satisfyBy(*record, unresolved);
  }
  return unresolved;
}

}  // namespace

std::vector<std::string> CheckDependencies(const PackageInfo& pkgInfo, Database& database) {
  std::vector<std::string> unresolved = pkgInfo.Depends;
  // The packages of the same command that count as installed already, each
  // name they satisfy taken once as an installed record's is.
  if (const InstallSet* set = database.installSet()) {
    for (const std::string& name : set->satisfied())
      unresolved = stringSliceRemove(std::move(unresolved), name);
  }
  return unresolvedNames(std::move(unresolved), database, WithoutDatabase::nothingInstalled);
}

std::vector<std::string> CheckMakeDependencies(const PackageInfo& pkgInfo, Database& database) {
  return unresolvedNames(pkgInfo.MakeDepends, database, WithoutDatabase::everythingProvided);
}

std::vector<std::string> CheckDependencies(const PackageInfo& pkgInfo, const std::string& rootDir) {
  const Root root = Root::open(rootDir);
  Database database(root);
  return CheckDependencies(pkgInfo, database);
}

std::vector<std::string> CheckMakeDependencies(const PackageInfo& pkgInfo,
                                               const std::string& rootDir) {
  const Root root = Root::open(rootDir);
  Database database(root);
  return CheckMakeDependencies(pkgInfo, database);
}

}  // namespace jux
