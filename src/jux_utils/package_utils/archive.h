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
#include "jux_utils/package_utils/package_info.h"
#include "jux_utils/package_utils/tar_spool.h"

struct archive;

namespace jux {

// Tar type flags as the package format speaks of them. Every member the
// reader delivers carries one of these; kinds tar has no flag for (sockets)
// are reported as '?'.
namespace typeflag {
inline constexpr char Regular = '0';
inline constexpr char HardLink = '1';
inline constexpr char Symlink = '2';
inline constexpr char CharDevice = '3';
inline constexpr char BlockDevice = '4';
inline constexpr char Directory = '5';
inline constexpr char Fifo = '6';
inline constexpr char Unknown = '?';
}  // namespace typeflag

// One member header. The views stay valid until the reader moves on.
struct ArchiveMember {
  std::string_view name;  // exactly as stored (after PAX/GNU long-name extensions)
  char typeFlag = typeflag::Regular;
  mode_t mode = 0;  // permission bits plus set-user-id, set-group-id and sticky
  uid_t uid = 0;    // the owner and group recorded; never applied
  gid_t gid = 0;
  std::string_view linkName;  // hard-link or symbolic-link target, as stored
  int64_t size = 0;
  bool sparse = false;     // its data has holes
  size_t sparseParts = 0;  // the parts of its sparse map
  int64_t sparseEnd = 0;   // where the last part of its data ends
};

// Reads a package file: a gzip stream holding a tar archive (ustar, PAX or
// GNU). Plain, uncompressed input is refused when the reader opens. Moving
// to the next member skips what is left of the current one's data.
class PackageReader {
 public:
  // Opens the file and tests the gzip header.
  static Result<PackageReader> open(const std::string& filename);
  // The same, keeping a copy of the inflated tar stream in the spool while
  // the archive is read.
  static Result<PackageReader> open(const std::string& filename, TarSpool& spool);
  // Reads the tar stream that a complete spool holds, and owns the spool
  // from then on, so it is freed with the reader; filename names the package
  // in errors.
  static Result<PackageReader> openSpooled(TarSpool spool, const std::string& filename);

  PackageReader(PackageReader&&) noexcept;
  PackageReader& operator=(PackageReader&&) noexcept;
  ~PackageReader();

  // The next member, or nullopt at the end of the archive.
  Result<std::optional<ArchiveMember>> next();

  // The current member's data, whole. Only for small members (metadata, scripts).
  Result<std::string> readData();
  // Streams the current member's data into the descriptor; path names it in errors.
  Status copyDataTo(int fd, const std::string& path);
  // Reads the data of a current member without holes into out, which has
  // room for exactly its size.
  Status readDataInto(std::span<char> out);

  // Ends decompression and closes the file. What the tar reader left of the
  // gzip stream is inflated first, so that an error in it, such as a wrong
  // checksum in the last member's trailer, is reported here.
  Status close();
  // Closes the file without reading further, for readers that stop early.
  Status closeFile();

 private:
  struct Handle;
  explicit PackageReader(std::unique_ptr<Handle> handle);
  static Result<PackageReader> open(const std::string& filename, TarSpool* spool);
  // Puts the tar reader on the handle's source.
  static Status attachTarReader(Handle& handle);
  // Hands each data block of the current member, with its offset in the
  // member, to take; stops at the end, at libarchive's error or at take's.
  template <class Take>
  static Status forEachDataBlock(const Handle& handle, Take&& take);
  std::unique_ptr<Handle> handle_;
};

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
