#pragma once

#include <string>
#include <string_view>

#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/database/files_list_reader.h"

namespace jux {

// Answers which records own a path: each record's files list is streamed
// once through one buffer shared by all records and compared in place, with
// the line rules and limit of GetPackageFiles.
class FilesListSearch {
 public:
  explicit FilesListSearch(Database& database) : database_(database) {}

  // Whether the files list of the record pkg holds entry as a whole line;
  // false when the record has no readable list.
  bool contains(const std::string& pkg, std::string_view entry);

 private:
  Database& database_;
  FilesListReader reader_;
};

}  // namespace jux
