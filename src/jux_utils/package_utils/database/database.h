#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/format/package_info.h"
#include "jux_utils/package_utils/root/database_paths.h"
#include "jux_utils/package_utils/root/root.h"
#include "jux_utils/sys/fd.h"

namespace jux {

class FilesListReader;
class InstallSet;

// <root>/var/lib/jux/installed, cleaned.
std::string installedDirOf(const std::string& rootDir);
// Whether the name can name a record directory: not empty, no "/", not "." or "..".
bool isValidRecordName(std::string_view pkg);

// The damage test of a record below installed/ (open as installedDir): the
// entry of the record that stands there but is no regular file of the
// record's own (a link, a FIFO, a directory, a device; the record directory
// itself when it is a link or no directory), as "<pkg>/<entry>"; nullopt
// for a sound record, and for one that is missing. An entry that is missing
// is no damage: a record without post_remove.sh has none to run. A record
// damaged in any entry is damaged as a whole.
std::optional<std::string> recordDamage(int installedDir, const std::string& pkg);
// The same test for a record whose files list was opened as its own regular
// file already: whether its other entries are sound.
bool recordSoundBesideItsList(int installedDir, const std::string& pkg);

// The installed-package database of one root. Its directory is resolved
// inside the root like every other path, so an admin's link on the way
// (var -> data/var) is followed, inside the root. Below installed/ nothing
// is ever reached through a link: a record directory or a record file that
// is a link, or a record file that is no regular file (a FIFO, a device), is
// a damaged record, which owns nothing, conflicts with nothing and is never
// taken for another package. Its metadata, where sound, is still shown, so
// that the user can see what it was; it is never removed.
class Database {
 public:
  explicit Database(const Root& root) : root_(&root) {}

  const Root& root() const { return *root_; }
  // installed/ as messages show it.
  std::string installedPath() const { return root_->pathOf(kInstalledDir); }

  // The descriptor of installed/, or -1 with errno set when there is none.
  // Opened on first use and again after a failure, so that a database made
  // later in the run is seen.
  int installedDir();
  // Drops the descriptor of installed/: a failed first install takes away
  // the database directories it made, and the next use must find the ones
  // a later install makes, not the removed one.
  void forgetInstalledDir() { installed_.reset(); }

  bool isInstalled(const std::string& pkg);
  // Installed names in byte order; a missing database is an empty list.
  Result<std::vector<std::string>> names();
  // The record's file list in stored order; empty when it cannot be read.
  std::vector<std::string> files(const std::string& pkg);
  // The record's whole file list, for a caller that acts on all of it: a
  // missing list is empty, but a list that is damaged, cannot be read to its
  // end or holds a line over the limit is an error, not a shorter list.
  Result<std::vector<std::string>> wholeFiles(const std::string& pkg);
  // The damage test of the record (see recordDamage), as a message path.
  std::optional<std::string> damage(const std::string& pkg);
  // Starts reader on the record's files list; false when there is none.
  bool openFiles(const std::string& pkg, FilesListReader& reader);
  // The record's metadata, or nullopt when there is none or it is invalid.
  std::optional<PackageInfo> info(const std::string& pkg, bool defaultValues);
  // The record's file of that name (post_remove.sh, say) when it is a
  // regular file of the record's own; invalid otherwise.
  Fd openRecordFile(const std::string& pkg, const char* name);

  // The packages of the install command running over this database, which
  // its checks take into account (see InstallSet); none by default.
  void useInstallSet(InstallSet* set) { installSet_ = set; }
  InstallSet* installSet() const { return installSet_; }

 private:
  const Root* root_;
  Fd installed_;
  InstallSet* installSet_ = nullptr;
};

// The queries by root text, for callers that hold no handle.
bool IsPackageInstalled(const std::string& pkg, const std::string& rootDir);
Result<std::vector<std::string>> GetInstalledPackages(const std::string& rootDir);
std::vector<std::string> GetPackageFiles(const std::string& pkg, const std::string& rootDir);
std::optional<PackageInfo> GetPackageInfo(const std::string& pkg, const std::string& rootDir,
                                          bool defaultValues);

}  // namespace jux
