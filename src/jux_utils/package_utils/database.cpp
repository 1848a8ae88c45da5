#include "jux_utils/package_utils/database.h"

#include "jux_utils/package_utils/files_list_reader.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"

namespace jux {

namespace {

// The record directory of a valid name. The database and record directories
// are not looked up first: opening a file below them fails just the same
// when either is missing, and each query folds that failure into its result.
std::string recordDirOf(const std::string& pkg, const std::string& rootDir) {
  return joinPath(installedDirOf(rootDir), pkg);
}

}  // namespace

std::string installedDirOf(const std::string& rootDir) {
  return joinPath(rootDir, "var/lib/jux/installed/");
}

bool isValidRecordName(std::string_view pkg) {
  return !pkg.empty() && pkg != "." && pkg != ".." && pkg.find('/') == std::string_view::npos;
}

bool IsPackageInstalled(const std::string& pkg, const std::string& rootDir) {
  return isValidRecordName(pkg) && pathExists(recordDirOf(pkg, rootDir));
}

Result<std::vector<std::string>> GetInstalledPackages(const std::string& rootDir) {
  auto names = listDir(installedDirOf(rootDir));
  if (!names) {
    if (names.error().isNotFound())
      return std::vector<std::string>{};
    return fail(names.error());
  }
  return names;
}

std::vector<std::string> GetPackageFiles(const std::string& pkg, const std::string& rootDir) {
  std::vector<std::string> files;
  if (!isValidRecordName(pkg))
    return files;
  FilesListReader reader;
  if (!reader.open(joinPath(recordDirOf(pkg, rootDir), "files")))
    return files;
  while (auto line = reader.nextLine())
    files.emplace_back(*line);
  return files;
}

std::optional<PackageInfo> readRecordInfo(const std::string& recordDir, bool defaultValues) {
  auto text = readFile(joinPath(recordDir, "info"));
  if (!text)
    return std::nullopt;
  auto info = ReadPackageInfo(*text, defaultValues);
  if (!info)
    return std::nullopt;
  return std::move(*info);
}

std::optional<PackageInfo> GetPackageInfo(const std::string& pkg, const std::string& rootDir,
                                          bool defaultValues) {
  if (!isValidRecordName(pkg))
    return std::nullopt;
  return readRecordInfo(recordDirOf(pkg, rootDir), defaultValues);
}

}  // namespace jux
