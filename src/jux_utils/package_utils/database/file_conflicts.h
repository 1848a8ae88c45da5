#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/database/listed_paths.h"
#include "jux_utils/package_utils/format/archive.h"

namespace jux {

class InstallSet;

// Refuses a package whose files other installed packages own, before
// anything of it changes: laid down over another package's file, the new
// file would win without a word and removing either package would take the
// other's file, or leave it the wrong content.
//
// A conflict is a path the package lays down as anything but a directory
// that another record lists, as the same cleaned text or as another path
// that names the same directory entry inside the root (lib/x against
// usr/lib/x with lib -> usr/lib); or a directory the package lays down
// where another record lists something that is not one. Directories shared
// by several packages are no conflict, and neither is the package's own
// record: an upgrade lays its files over its own.
//
// The new paths are gathered first; the check then streams every other
// record's files list once against them, sorted. Only a line whose last
// component is that of a new path is looked up in the root. While an
// install command runs over the database, the check is made against the
// end state of its set (see InstallSet): what an earlier package of the
// set recorded counts, and what a later one gives up does not.
class FileConflictCheck {
 public:
  FileConflictCheck(Database& database, std::string pkg);

  // A member of a binary package, in archive order; members outside the
  // payload are passed over.
  void see(const ArchiveMember& member);
  // A path relative to the root, as laid down (the build output's).
  void add(std::string_view rel, bool directory);

  // Once every path was seen: the conflict error naming every conflicting
  // path and its owners, or success.
  Status run();

 private:
  // A new path: its cleaned text (no trailing "/") in texts_.
  struct NewPath {
    uint32_t at = 0;
    uint32_t size = 0;
    bool directory = false;
  };
  struct Owner {
    size_t path;           // index into paths_
    std::string pkg;       // the record listing it
    std::string listedAs;  // the record's spelling when another than rel
  };
  struct EntryId {
    dev_t dev = 0;
    ino_t directory = 0;  // the directory holding the entry
    bool operator==(const EntryId&) const = default;
  };

  std::string_view relOf(size_t path) const {
    return std::string_view(texts_).substr(paths_[path].at, paths_[path].size);
  }
  std::string_view nameOf(size_t path) const { return lastComponent(relOf(path)); }
  void index();
  std::optional<size_t> findText(std::string_view text) const;
  void seeLine(std::string_view line, const std::string& pkg);
  void seeSameName(std::string_view text, const std::string& pkg);
  bool nothingStandsButDirectory(std::string_view rel) const;
  std::optional<EntryId> directoryOf(std::string_view rel);
  void forgetWhatReplacementsLeave(InstallSet& set);
  Error conflictError() const;
  std::string ownersText() const;

  Database& database_;
  std::string pkg_;
  // The new paths' texts one after another, and sorted indices into them:
  // a long package's paths cost their text and a few words each, where a
  // string and two hash nodes apiece took three times as much.
  std::string texts_;
  std::vector<NewPath> paths_;
  std::vector<uint32_t> byText_;  // one index a text, a non-directory where there is one
  std::vector<uint32_t> byName_;  // indices of non-directories, by last component
  std::unordered_map<std::string, std::optional<EntryId>> directories_;
  std::vector<Owner> owners_;
  std::string scratch_;
};

// Whether an error is the conflict error of FileConflictCheck. Its message
// is meant to be shown as it stands: a first line, then one line a path.
bool isFileConflict(const Error& error);

// The paths the package's record lists that other records list too (as
// they were laid over with force), one line each as the conflict error
// names them, each line after a line feed; empty when there are none.
Result<std::string> pathsSharedWithOthers(Database& database, const std::string& pkg);

}  // namespace jux
