#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jux_utils/error.h"

namespace jux {

class Database;
class NameTailFilter;

// What the packages of one install command add to their database's view
// while the command runs, so that every package is checked against the
// set's end state:
//
// - the names that count as installed for the package being installed,
//   besides the installed records' (the members of its cycle still to
//   come, unless skipped: the packages before it are recorded already);
// - the packages of the set that replace an installed record, whose new
//   paths are read when a conflict needs them, so that a path the new
//   version no longer lays down is no conflict for a package that takes it
//   over, in whichever order the two come;
// - where the command reads them ahead, the lines of the other records'
//   files lists that may name a path of one of the set's binary packages:
//   read once, before the first package, and kept up to date as each
//   package is recorded, so that the database is read once for the whole
//   command instead of once a package.
//
// A package whose paths were not read ahead (a source package, known only
// once built) is checked against the database itself.
class InstallSet {
 public:
  InstallSet();
  ~InstallSet();
  InstallSet(const InstallSet&) = delete;
  InstallSet& operator=(const InstallSet&) = delete;

  void setSatisfied(std::vector<std::string> names) { satisfied_ = std::move(names); }
  const std::vector<std::string>& satisfied() const { return satisfied_; }

  // A binary package of the command that replaces the installed record of
  // its name; what it lays down is read from its file when a conflict
  // needs it.
  void expectReplacement(const std::string& pkg, const std::string& filename);
  // A binary package of the command and the paths its payload lays down
  // (relative to the root, as the archive names them), read ahead.
  void plan(const std::string& pkg, const std::vector<std::string>& paths);
  // Reads, once, the lines of every record's files list that may name one
  // of the planned paths. Until it has, no package counts as covered.
  Status readListed(Database& database);
  // Whether the package's paths were planned and the lines read for them.
  bool covers(const std::string& pkg) const;
  // Hands visit every line kept, with the record listing it, in the order
  // of the records and their lists, leaving out the record except.
  void forEachListed(const std::string& except,
                     const std::function<void(std::string_view, const std::string&)>& visit) const;

  // The package was recorded: its lines are read from its new list, and
  // its planned paths are its record's.
  void recorded(Database& database, const std::string& pkg);
  // The package will not be installed by this command: its record stays as
  // it is.
  void dropped(const std::string& pkg);
  // Whether the installed record pkg is still to be replaced in this command
  // by a version that does not lay down the path (cleaned, relative). A
  // replacement whose file cannot be read through gives up nothing.
  bool leavesPath(const std::string& pkg, std::string_view path);

  // The size of every record's files list together: what each package
  // checked without the lines read ahead reads again.
  static uint64_t filesListBytes(Database& database);

 private:
  struct Replacement {
    std::string filename;
    bool read = false;
    std::vector<std::string> paths;  // cleaned and sorted, once read
  };

  void keepLines(Database& database, const std::string& pkg);

  std::vector<std::string> satisfied_;
  std::vector<std::string> plannedNames_;  // every planned path's last component
  std::vector<std::string> covered_;       // sorted once the lines are read
  // The packages still to replace an installed record, by name.
  std::map<std::string, Replacement, std::less<>> replacements_;
  std::unique_ptr<NameTailFilter> filter_;
  // Per record, the lines kept, each followed by a line feed.
  std::map<std::string, std::string, std::less<>> listed_;
};

// The paths a binary package's payload lays down, relative to the root, as
// the archive names them, in archive order.
Result<std::vector<std::string>> readPayloadPaths(const std::string& filename);

}  // namespace jux
