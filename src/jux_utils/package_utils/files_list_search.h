#pragma once

#include <string>
#include <string_view>

#include "jux_utils/package_utils/files_list_reader.h"
#include "jux_utils/sys/fd.h"

namespace jux {

// Answers which records own a path: each record's files list is streamed
// once through one buffer shared by all records and compared in place, with
// the line rules and limit of GetPackageFiles.
class FilesListSearch {
 public:
  explicit FilesListSearch(const std::string& rootDir);

  // Whether the files list of the record pkg holds entry as a whole line;
  // false when the record has no readable list.
  bool contains(const std::string& pkg, std::string_view entry);

 private:
  std::string installedDirPath_;
  // The database directory, opened once so that each list is opened by a
  // short relative path.
  Fd installedDir_;
  std::string path_;  // reused for "<pkg>/files"
  FilesListReader reader_;
};

}  // namespace jux
