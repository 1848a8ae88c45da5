#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/format/archive_reader.h"
#include "jux_utils/package_utils/format/package_info.h"
#include "jux_utils/package_utils/format/tar_spool.h"

namespace jux {

// Hook member name to its complete text.
using ScriptTable = std::map<std::string, std::string>;

// Sees each member header of a pass over an archive; an error ends the pass.
using MemberVisitor = std::function<Status(const ArchiveMember&)>;

// The script tables of the package files read during one operation, each
// kept with the identity of the file it came from (device, inode, size,
// modification time to the nanosecond). An installation needs the table
// several times; the file is read again only when it has changed.
class ScriptTableCache {
 public:
  // Also keep the inflated tar stream of each package read in full, in an
  // unnamed spool file in dir (the root being installed into), so that the
  // extraction after the pre hook need not inflate the package again.
  void spoolInto(int dirFd) { spoolDir_ = dirFd; }

  // The file's table, as ReadPackageScripts returns it.
  Result<ScriptTable> get(const std::string& filename);
  // The same, always reading the file, with every member shown to visit on
  // the way: a check of the whole archive costs no pass of its own.
  Result<ScriptTable> get(const std::string& filename, const MemberVisitor& visit);

  // A reader over the package's members: from the spool when one was kept
  // for the file as it still is (the reader takes it over: the spool serves
  // one pass), otherwise from the file itself.
  Result<PackageReader> openPayload(const std::string& filename);

  // How many members the file had when its table was read; 0 when it was
  // not read or has changed since.
  size_t memberCount(const std::string& filename);

  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    int64_t modifiedNs = 0;
    bool operator==(const FileIdentity&) const = default;
  };

 private:
  struct Entry {
    FileIdentity identity;
    ScriptTable table;
    std::optional<TarSpool> spool;
    size_t members = 0;
  };
  // The entry of the file when it still has the identity it was read with.
  Entry* current(const std::string& filename);

  Result<ScriptTable> read(const std::string& filename, const MemberVisitor* visit);

  int spoolDir_ = -1;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The raw bytes of the first member named exactly "pkg.info".
Result<std::string> GetPackageInfoRaw(const std::string& filename);
// The first pkg.info, parsed with required fields.
Result<PackageInfo> ReadPackage(const std::string& filename);
// The five hook scripts at the top level; a later member of a name wins.
Result<ScriptTable> ReadPackageScripts(const std::string& filename);
// The same through the cache.
Result<ScriptTable> ReadPackageScripts(const std::string& filename, ScriptTableCache& cache);
// The source.sh of a package of type source.
Result<std::string> GetSourceScript(const std::string& filename);

// The current member's data when it is a script (a hook or source.sh), under
// the same size bound the readers above apply.
Result<std::string> readScriptMember(PackageReader& reader, const ArchiveMember& member);

}  // namespace jux
