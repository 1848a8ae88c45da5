#include "jux_utils/package_utils/files_list_search.h"

#include "jux_utils/package_utils/database.h"

namespace jux {

FilesListSearch::FilesListSearch(const std::string& rootDir)
    : installedDir_(installedDirOf(rootDir)) {}

bool FilesListSearch::contains(const std::string& pkg, std::string_view entry) {
  if (!isValidRecordName(pkg))
    return false;
  path_.assign(installedDir_).append("/").append(pkg).append("/files");
  return reader_.open(path_) && reader_.skipToLine(entry);
}

}  // namespace jux
