#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/database/files_list_reader.h"

namespace jux {

// A record that owns a path, and the spelling its list gives the path when
// that is another one (bin/bash for usr/bin/bash, with bin -> usr/bin in
// the root); empty when the list holds the path as asked.
struct PathOwner {
  std::string pkg;
  std::string listedAs;
  bool operator==(const PathOwner&) const = default;
};

// Answers which records own a path, with the line rules and limit of
// GetPackageFiles: one record's list is searched in place through one
// buffer, all of them are scanned once on several threads.
class FilesListSearch {
 public:
  explicit FilesListSearch(Database& database) : database_(database) {}

  // Whether the files list of the record pkg holds entry as a whole line;
  // false when the record has no readable list.
  bool contains(const std::string& pkg, std::string_view entry);

  // The owners of each entry among the records names, in their order: one
  // pass over the lists whatever the number of entries. An entry is a path
  // below the root as files lists hold them (a directory's with a trailing
  // "/"); a record owns it when its list holds it as it is, or holds another
  // spelling of it: a path that names the same object in the root, by the
  // rule of ListedObjects. Fails only when the lists could not be read at
  // all (no memory, say). The damaged records among names, whose lists own
  // nothing, go to damaged when it is given.
  Result<std::vector<std::vector<PathOwner>>> ownersOf(const std::vector<std::string>& names,
                                                       const std::vector<std::string>& entries,
                                                       std::vector<std::string>* damaged = nullptr);

 private:
  Database& database_;
  FilesListReader reader_;
};

}  // namespace jux
