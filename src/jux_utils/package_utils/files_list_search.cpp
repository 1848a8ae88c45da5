#include "jux_utils/package_utils/files_list_search.h"

#include <fcntl.h>

#include "jux_utils/package_utils/database.h"

namespace jux {

FilesListSearch::FilesListSearch(const std::string& rootDir)
    : installedDirPath_(installedDirOf(rootDir)) {}

bool FilesListSearch::contains(const std::string& pkg, std::string_view entry) {
  if (!isValidRecordName(pkg))
    return false;
  // Opened on first use and again after a failure, so a database that comes
  // into being later is still seen.
  if (!installedDir_) {
    installedDir_ = Fd(::open(installedDirPath_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!installedDir_)
      return false;
  }
  path_.assign(pkg).append("/files");
  return reader_.openAt(installedDir_.get(), path_) && reader_.skipToLine(entry);
}

}  // namespace jux
