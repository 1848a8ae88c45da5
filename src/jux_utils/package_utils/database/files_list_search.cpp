#include "jux_utils/package_utils/database/files_list_search.h"

namespace jux {

bool FilesListSearch::contains(const std::string& pkg, std::string_view entry) {
  return database_.openFiles(pkg, reader_) && reader_.skipToLine(entry);
}

}  // namespace jux
