// PackageReader: the one way into a package archive, shared by the metadata
// readers, the extraction and the source build.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "jux_utils/package_utils/archive.h"
#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/fs.h"

namespace jux {

namespace {

// Large blocks keep the number of read calls low on multi-megabyte packages.
constexpr size_t kReadBlockSize = 128 * 1024;

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveFree>;

Error archiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? text : "archive: unknown error", archive_errno(a));
}

// The one place where a member's kind becomes its tar type flag. The tar
// reader already turns old-style NUL flags into regular files, or into
// directories when the name ends in '/'.
char typeFlagOf(struct archive_entry* entry) {
  if (archive_entry_hardlink(entry) != nullptr)
    return typeflag::HardLink;
  switch (archive_entry_filetype(entry)) {
    case AE_IFREG:
      return typeflag::Regular;
    case AE_IFLNK:
      return typeflag::Symlink;
    case AE_IFCHR:
      return typeflag::CharDevice;
    case AE_IFBLK:
      return typeflag::BlockDevice;
    case AE_IFDIR:
      return typeflag::Directory;
    case AE_IFIFO:
      return typeflag::Fifo;
    default:
      return typeflag::Unknown;
  }
}

std::string_view viewOf(const char* text) {
  return text != nullptr ? text : std::string_view();
}

constexpr unsigned char kGzipMagic[] = {0x1f, 0x8b, 0x08};
constexpr size_t kGzipHeaderSize = 10;

// The decompressor's verdict on a file that does not start a gzip stream.
Error notGzipError(int fd) {
  unsigned char head[kGzipHeaderSize];
  const ssize_t got = ::pread(fd, head, sizeof head, 0);
  const size_t prefix = got > 0 ? std::min<size_t>(static_cast<size_t>(got), sizeof kGzipMagic) : 0;
  const bool cutShort = got >= 0 && static_cast<size_t>(got) < sizeof head &&
                        std::memcmp(head, kGzipMagic, prefix) == 0;
  return Error(cutShort ? "gzip: unexpected end of file" : "gzip: invalid header");
}

bool startsWithGzipHeader(int fd) {
  unsigned char head[kGzipHeaderSize];
  return ::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
         std::memcmp(head, kGzipMagic, sizeof kGzipMagic) == 0;
}

Error closedError() {
  return Error("archive: reader is closed");
}

bool isGzipFiltered(struct archive* a) {
  const int filters = archive_filter_count(a);
  for (int i = 0; i < filters; ++i) {
    if (archive_filter_code(a, i) == ARCHIVE_FILTER_GZIP)
      return true;
  }
  return false;
}

}  // namespace

namespace {

// The package file as libarchive's data source.
struct FileSource {
  std::string filename;
  Fd file;
  std::unique_ptr<char[]> block = std::make_unique<char[]>(kReadBlockSize);
  bool readFailed = false;
};

// Feeds libarchive from the package file, so that a failed read names the
// file instead of a descriptor number.
la_ssize_t readBlock(struct archive* a, void* clientData, const void** buffer) {
  auto* source = static_cast<FileSource*>(clientData);
  for (;;) {
    const ssize_t got = ::read(source->file.get(), source->block.get(), kReadBlockSize);
    if (got >= 0) {
      *buffer = source->block.get();
      return got;
    }
    if (errno == EINTR)
      continue;
    const Error error = systemError("read", source->filename);
    archive_set_error(a, error.code(), "%s", error.message().c_str());
    source->readFailed = true;
    return -1;
  }
}

}  // namespace

struct PackageReader::Handle {
  FileSource source;
  ArchivePtr archive;                     // declared after the source, so it is freed first
  struct archive_entry* entry = nullptr;  // owned by the archive
};

PackageReader::PackageReader(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
PackageReader::PackageReader(PackageReader&&) noexcept = default;
PackageReader& PackageReader::operator=(PackageReader&&) noexcept = default;
PackageReader::~PackageReader() = default;

Result<PackageReader> PackageReader::open(const std::string& filename) {
  auto file = openRead(filename);
  if (!file)
    return fail(file.error());

  auto handle = std::make_unique<Handle>();
  handle->source.filename = filename;
  handle->source.file = std::move(*file);
  handle->archive.reset(archive_read_new());
  struct archive* a = handle->archive.get();
  if (a == nullptr)
    return fail("archive: out of memory", ENOMEM);

  // Only gzip and the tar forms: no other compression and no other format
  // may slip in behind a package name. The empty format lets a gzip stream
  // with no tar data read as an archive without members.
  if (archive_read_support_filter_gzip(a) < ARCHIVE_WARN ||
      archive_read_support_format_tar(a) != ARCHIVE_OK ||
      archive_read_support_format_empty(a) != ARCHIVE_OK) {
    return fail(archiveError(a));
  }
  // Opening already bids for the compression and the archive format.
  // libarchive passes input that is not gzip through its "none" filter, so
  // the filter in use is checked as well.
  const int fd = handle->source.file.get();
  if (archive_read_open(a, &handle->source, nullptr, readBlock, nullptr) != ARCHIVE_OK) {
    if (!handle->source.readFailed && !startsWithGzipHeader(fd))
      return fail(notGzipError(fd));
    return fail(archiveError(a));
  }
  if (!isGzipFiltered(a))
    return fail(notGzipError(fd));
  return PackageReader(std::move(handle));
}

Result<std::optional<ArchiveMember>> PackageReader::next() {
  if (!handle_ || !handle_->archive)
    return fail(closedError());
  struct archive* a = handle_->archive.get();
  struct archive_entry* entry = nullptr;
  const int status = archive_read_next_header(a, &entry);
  if (status == ARCHIVE_EOF) {
    handle_->entry = nullptr;
    return std::nullopt;
  }
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
    return fail(archiveError(a));
  handle_->entry = entry;

  ArchiveMember member;
  member.name = viewOf(archive_entry_pathname(entry));
  member.typeFlag = typeFlagOf(entry);
  member.mode = archive_entry_perm(entry) & 07777;
  member.linkName = member.typeFlag == typeflag::HardLink ? viewOf(archive_entry_hardlink(entry))
                                                          : viewOf(archive_entry_symlink(entry));
  member.size = archive_entry_size(entry);
  return member;
}

Result<std::string> PackageReader::readData() {
  if (!handle_ || !handle_->archive)
    return fail(closedError());
  struct archive* a = handle_->archive.get();
  std::string data;
  char buffer[16 * 1024];
  for (;;) {
    const la_ssize_t got = archive_read_data(a, buffer, sizeof buffer);
    if (got == 0)
      return data;
    if (got < 0)
      return fail(archiveError(a));
    data.append(buffer, static_cast<size_t>(got));
  }
}

namespace {

// Fills a gap of a sparse member: seek where possible, write zeros where not.
Status skipTo(int fd, int64_t from, int64_t to, const std::string& path) {
  if (to <= from)
    return {};
  if (::lseek(fd, to - from, SEEK_CUR) >= 0)
    return {};
  static const std::string kZeros(64 * 1024, '\0');
  for (int64_t left = to - from; left > 0;) {
    const auto chunk = static_cast<size_t>(std::min<int64_t>(left, kZeros.size()));
    auto written = writeAll(fd, std::string_view(kZeros).substr(0, chunk), path);
    if (!written)
      return written;
    left -= static_cast<int64_t>(chunk);
  }
  return {};
}

}  // namespace

Status PackageReader::copyDataTo(int fd, const std::string& path) {
  if (!handle_ || !handle_->archive)
    return fail(closedError());
  struct archive* a = handle_->archive.get();
  int64_t position = 0;
  for (;;) {
    const void* block = nullptr;
    size_t length = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(a, &block, &length, &offset);
    if (status == ARCHIVE_EOF)
      break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
      return fail(archiveError(a));
    auto skipped = skipTo(fd, position, offset, path);
    if (!skipped)
      return skipped;
    auto written = writeAll(fd, std::string_view(static_cast<const char*>(block), length), path);
    if (!written)
      return written;
    position = offset + static_cast<int64_t>(length);
  }
  // A sparse member may end in a hole: give the file its full size.
  const int64_t size = handle_->entry != nullptr ? archive_entry_size(handle_->entry) : 0;
  if (position < size && ::ftruncate(fd, size) != 0) {
    if (errno != EINVAL && errno != ESPIPE)
      return fail(systemError("truncate", path));
    return skipTo(fd, position, size, path);
  }
  return {};
}

Status PackageReader::close() {
  if (!handle_)
    return {};
  Status result;
  if (handle_->archive) {
    struct archive* a = handle_->archive.get();
    if (archive_read_close(a) != ARCHIVE_OK)
      result = fail(archiveError(a));
    handle_->archive.reset();
    handle_->entry = nullptr;
  }
  Fd& file = handle_->source.file;
  if (file.valid() && file.close() != 0 && result) {
    result = fail(systemError("close", handle_->source.filename));
  }
  return result;
}

}  // namespace jux
