#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jux_utils/package_utils/database/listed_objects.h"
#include "jux_utils/package_utils/database/name_tail_filter.h"
#include "jux_utils/package_utils/database/plain_directories.h"
#include "jux_utils/package_utils/root/root.h"

namespace jux {

// An asked path's name in the directory its parent resolves to, and the
// asked paths naming that entry.
struct NamedEntry {
  std::string name;
  std::vector<size_t> indices;
};

// What one reading thread has looked up in the root, and the answer for the
// directory of the last line it looked at: lines of one directory come
// together.
struct LineLookups {
  LineLookups(const Root& root, const PathTextSet* mounts) : objects(root), plain(root, mounts) {}

  ListedObjects objects;
  PlainDirectories plain;
  bool asked = false;
  std::string dir;
  bool unknown = false;                            // dir is not known to be plain
  const std::vector<NamedEntry>* named = nullptr;  // the asked entries in dir
};

// The paths asked about, each as its text and as what it names in the root:
// a directory's path the directory it resolves to, any other path the entry
// of its name in the directory its parent resolves to. Fixed before the
// lists are read, and only read while the reading threads put every line to
// it.
class AskedPaths {
 public:
  AskedPaths(const std::vector<std::string>& entries, const Root& root);

  const PathTextSet* mountPoints() const { return mounts_ ? &*mounts_ : nullptr; }
  // What every line that concerns an asked path passes, however it is spelt.
  const NameTailFilter& filter() const { return filter_; }

  bool empty() const { return byText_.empty(); }

  // Whether a line that passed filter() names an asked path, as written or
  // in the root; run on the reading threads. A line written as an asked path
  // names what that path names, so while every asked path names something
  // in the root the lookup answers for the text too: the texts are compared
  // only when one names nothing.
  bool concerns(std::string_view line, LineLookups& lookups) const;

  // The entries asked as the line is written.
  const std::vector<size_t>* asListed(std::string_view line) const;

  // The entries naming what the line names, looked up in the root. A line
  // in the directory of the line before costs no lookup.
  const std::vector<size_t>* namingSameObject(std::string_view line, LineLookups& lookups) const;

  // The entries naming what entry i names, itself among them.
  const std::vector<size_t>* namingSameObjectAs(size_t i) const { return same_[i]; }

 private:
  // The same for a line whose directory is plain or missing, told from
  // the listings: a plain directory names an asked path's parent only when
  // it is spelt as that parent's plain spelling. nullopt when the listings
  // cannot tell (a link or a mount point on the way, say).
  std::optional<const std::vector<size_t>*> namingInPlainDirectory(std::string_view line,
                                                                   LineLookups& lookups) const;

  // An asked path's parent as it was asked, and the path the kernel gives
  // it.
  struct ParentSpelling {
    std::string asked;
    std::optional<std::string> kernel;
  };
  struct ParentSpellings {
    std::unordered_map<ObjectId, ParentSpelling, ObjectIdHash> byId;
    std::unordered_map<std::string, ObjectId, PathTextHash, std::equal_to<>> idOfAsked;
  };
  static std::optional<ObjectId> lookUpParent(const Root& root, const PathsInRoot& kernelPaths,
                                              std::string_view dir, ParentSpellings& spellings);

  // Finds the plain spelling of every asked path's parent: the path the
  // kernel gives the directory (without links), with no mount point inside
  // the root on its way. Without one for each, no line is answered from the
  // listings.
  void spellParentsPlainly(const Root& root, ListedObjects& objects,
                           const ParentSpellings& spellings);

  const std::vector<size_t>* namingSameDirectory(std::string_view line,
                                                 ListedObjects& objects) const;

  void addEntry(const ObjectId& parent, std::string_view name, size_t i);

  void addDirectoryName(std::string_view name);

  std::unordered_map<std::string_view, std::vector<size_t>> byText_;
  std::unordered_map<ObjectId, std::vector<NamedEntry>, ObjectIdHash> byEntry_;
  std::unordered_map<ObjectId, std::vector<size_t>, ObjectIdHash> byObject_;
  std::vector<const std::vector<size_t>*> same_;
  bool someUnresolved_ = false;  // an asked path that names nothing in the root
  PathTextSet directoryNames_;
  NameTailFilter filter_;
  // Set only when every parent in byEntry_ has its plain spelling there.
  std::optional<PathTextSet> mounts_;
  std::unordered_map<std::string, const std::vector<NamedEntry>*, PathTextHash, std::equal_to<>>
      byPlainParent_;
  PathTextSet names_;  // of the entries in byEntry_
};

}  // namespace jux
