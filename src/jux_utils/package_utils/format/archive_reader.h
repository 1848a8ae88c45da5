#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/format/tar_spool.h"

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

  // The next member, or nullopt at the end of the archive. An archive
  // without tar's end-of-archive blocks is cut short, and an error.
  Result<std::optional<ArchiveMember>> next();

  // The current member's data, whole. Only for small members (metadata, scripts).
  Result<std::string> readData();
  // Streams the current member's data into the descriptor; path names it in errors.
  Status copyDataTo(int fd, const std::string& path);
  // Reads the data of a current member without holes into out, which has
  // room for exactly its size.
  Status readDataInto(std::span<char> out);
  // Reads through the current member's data, refusing a sparse map whose
  // parts overlap or reach past the member's size (as copyDataTo does); the
  // data itself is not kept.
  Status checkDataMap();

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

}  // namespace jux
