#include "jux_utils/package_utils/remove.h"

#include "jux_utils/package_utils/database.h"
#include "jux_utils/package_utils/hooks.h"
#include "jux_utils/package_utils/shared_paths.h"
#include "jux_utils/package_utils/sweep.h"
#include "jux_utils/progress.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"

namespace jux {

Status RemovePackage(const std::string& pkg, const std::string& rootDir) {
  // A name that names no record must not reach the paths below: "..", for
  // one, would point the final recursive removal at the database itself.
  if (!isValidRecordName(pkg))
    return fail("could not get package info");
  auto pkgInfo = GetPackageInfo(pkg, rootDir, false);
  if (!pkgInfo)
    return fail("could not get package info");
  const std::string pkgDir = joinPath(installedDirOf(rootDir), pkg);

  // Paths another package lists too stay: they are its files as well.
  auto files = withoutSharedPaths(GetPackageFiles(pkg, rootDir), pkg, rootDir);
  if (!files)
    return fail(files.error());
  if (auto swept = sweepPackageFiles(*files, rootDir); !swept)
    return swept;

  // Run where it lies: the record is the only copy and stays until the hook succeeds.
  const std::string hook = joinPath(pkgDir, "post_remove.sh");
  if (pathExists(hook)) {
    if (auto ran = runPackageScript(hook, rootDir, *pkgInfo); !ran)
      return ran;
  }

  if (auto removed = removeAll(pkgDir); !removed)
    return removed;
  progress("Removing: ", pkgDir);
  return {};
}

}  // namespace jux
