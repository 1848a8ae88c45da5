#include "jux_utils/package_utils/format/archive_reader.h"

// PackageReader: the one way into a package archive, shared by the metadata
// readers, the extraction and the source build.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "jux_utils/package_utils/format/gzip_stream.h"
#include "jux_utils/package_utils/format/inflate_ahead.h"
#include "jux_utils/package_utils/format/tar_spool.h"
#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/page_buffer.h"
#include "jux_utils/try.h"

namespace jux {

namespace {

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

// What the decompressor and the tar reader say of a package file names it,
// unless the message names it already (a failed read does).
Error ofFile(const Error& error, const std::string& filename) {
  if (filename.empty() || error.message().find(filename) != std::string::npos)
    return error;
  return Error(filename + ": " + error.message(), error.code());
}

Error closedError() {
  return Error("archive: reader is closed");
}

// tar ends an archive with blocks of zeros. The tar reader also ends quietly
// where the input ends at a member boundary, which is what a package cut
// short inside an intact gzip stream looks like: its later members would be
// missing without a word. Only an input with no tar data at all (the empty
// format) may end without them.
Status checkEndOfArchive(struct archive* a) {
  if (archive_format(a) == ARCHIVE_FORMAT_EMPTY)
    return {};
  if (archive_filter_bytes(a, 0) > archive_read_header_position(a))
    return {};
  return fail("archive: truncated tar archive: no end-of-archive blocks");
}

// Where the parts of a member's data lie: in order, apart, and within the
// member's size. A sparse map may claim anything; the tar reader drops parts
// past the size from the entry it reports but still delivers their data at
// the offsets claimed, and accepts parts that overlap.
class DataMap {
 public:
  DataMap(std::string_view member, int64_t size) : member_(member), size_(size) {}

  Status take(int64_t offset, size_t length) {
    const auto end = offset + static_cast<int64_t>(length);
    if (offset < end_)
      return refuse("sparse map has overlapping parts");
    if (end > size_ || end < offset)
      return refuse("sparse map reaches past its size");
    end_ = end;
    return {};
  }

 private:
  // Control characters of the name are not shown as they are.
  Status refuse(std::string_view why) const {
    std::string shown(member_);
    for (char& c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        c = '?';
    }
    return fail("member " + shown + ": " + std::string(why));
  }

  std::string_view member_;
  int64_t size_;
  int64_t end_ = 0;
};

}  // namespace

namespace {

// The inflated package file as libarchive's data source: libarchive reads
// only the tar stream, the gzip layer is done here.
struct TarSource {
  std::optional<GzipStream> gzip;
  // Instead of gzip, for a full pass that spools: inflated on a helper thread.
  std::optional<InflateAhead> ahead;
  TarSpool* tee = nullptr;  // keeps a copy of what is inflated, when set
  // Without gzip: a spool, read from its start.
  std::optional<TarSpool> spool;
  int spoolFd = -1;
  off_t spoolOffset = 0;
  std::optional<PageBuffer> spoolBuffer;
  std::string filename;
  // The tar reader words some failures of its input its own way ("Truncated
  // input file"); the gzip layer's own error is kept to be reported instead.
  std::optional<Error> failure;
};

// Hands libarchive the next inflated block; a read or inflate error becomes
// the archive's error, so the tar reader passes it up unchanged.
la_ssize_t readSpoolBlock(struct archive* a, TarSource* source, const void** buffer) {
  for (;;) {
    const ssize_t got = ::pread(source->spoolFd, source->spoolBuffer->data(),
                                source->spoolBuffer->size(), source->spoolOffset);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      source->failure = systemError("read", source->filename);
      archive_set_error(a, errno, "%s", source->failure->message().c_str());
      return -1;
    }
    source->spoolOffset += got;
    *buffer = source->spoolBuffer->data();
    return got;
  }
}

la_ssize_t readBlock(struct archive* a, void* clientData, const void** buffer) {
  auto* source = static_cast<TarSource*>(clientData);
  if (!source->gzip && !source->ahead)
    return readSpoolBlock(a, source, buffer);
  auto block = source->ahead ? source->ahead->read() : source->gzip->read();
  if (!block) {
    source->failure = block.error();
    archive_set_error(a, block.error().code() != 0 ? block.error().code() : EIO, "%s",
                      block.error().message().c_str());
    return -1;
  }
  if (source->tee != nullptr)
    source->tee->append(*block);
  *buffer = block->data();
  return static_cast<la_ssize_t>(block->size());
}

}  // namespace

struct PackageReader::Handle {
  TarSource source;
  ArchivePtr archive;                     // declared after the source, so it is freed first
  struct archive_entry* entry = nullptr;  // owned by the archive

  // The error of a failed libarchive call: the input's own, when it failed,
  // with the package file it concerns.
  Error error() const {
    return ofFile(source.failure ? *source.failure : archiveError(archive.get()), source.filename);
  }
};

template <class Take>
Status PackageReader::forEachDataBlock(const Handle& handle, Take&& take) {
  struct archive* a = handle.archive.get();
  for (;;) {
    const void* block = nullptr;
    size_t length = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(a, &block, &length, &offset);
    if (status == ARCHIVE_EOF)
      return {};
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
      return fail(handle.error());
    TRY(take(std::string_view(static_cast<const char*>(block), length), offset));
  }
}

PackageReader::PackageReader(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
PackageReader::PackageReader(PackageReader&&) noexcept = default;
PackageReader& PackageReader::operator=(PackageReader&&) noexcept = default;
PackageReader::~PackageReader() = default;

Status PackageReader::attachTarReader(Handle& handle) {
  handle.archive.reset(archive_read_new());
  struct archive* a = handle.archive.get();
  if (a == nullptr)
    return fail("archive: out of memory", ENOMEM);

  // Only the tar forms, and no filter: what comes out of the gzip layer must
  // be tar itself. The empty format lets a gzip stream with no tar data read
  // as an archive without members.
  if (archive_read_support_format_tar(a) != ARCHIVE_OK ||
      archive_read_support_format_empty(a) != ARCHIVE_OK) {
    return fail(handle.error());
  }
  if (archive_read_open(a, &handle.source, nullptr, readBlock, nullptr) != ARCHIVE_OK)
    return fail(handle.error());
  return {};
}

Result<PackageReader> PackageReader::open(const std::string& filename) {
  return open(filename, nullptr);
}

Result<PackageReader> PackageReader::open(const std::string& filename, TarSpool& spool) {
  return open(filename, &spool);
}

Result<PackageReader> PackageReader::open(const std::string& filename, TarSpool* spool) {
  auto file = openRead(filename);
  if (!file)
    return fail(file.error());
  // The gzip header is tested here, before libarchive sees a byte.
  auto gzip = GzipStream::open(std::move(*file), filename);
  if (!gzip)
    return fail(ofFile(gzip.error(), filename));

  auto handle = std::make_unique<Handle>();
  if (spool != nullptr)
    handle->source.ahead.emplace(std::move(*gzip));
  else
    handle->source.gzip.emplace(std::move(*gzip));
  handle->source.filename = filename;
  // Set before the tar reader is attached: attaching already reads.
  handle->source.tee = spool;
  TRY(attachTarReader(*handle));
  return PackageReader(std::move(handle));
}

Result<PackageReader> PackageReader::openSpooled(TarSpool spool, const std::string& filename) {
  auto handle = std::make_unique<Handle>();
  handle->source.spoolFd = spool.fd();
  handle->source.spool.emplace(std::move(spool));
  handle->source.spoolBuffer.emplace(256 * 1024);
  handle->source.filename = filename;
  TRY(attachTarReader(*handle));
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
    if (auto ended = checkEndOfArchive(a); !ended)
      return fail(ofFile(ended.error(), handle_->source.filename));
    return std::nullopt;
  }
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
    return fail(handle_->error());
  handle_->entry = entry;

  ArchiveMember member;
  member.name = viewOf(archive_entry_pathname(entry));
  member.typeFlag = typeFlagOf(entry);
  member.mode = archive_entry_perm(entry) & 07777;
  member.uid = static_cast<uid_t>(archive_entry_uid(entry));
  member.gid = static_cast<gid_t>(archive_entry_gid(entry));
  member.linkName = member.typeFlag == typeflag::HardLink ? viewOf(archive_entry_hardlink(entry))
                                                          : viewOf(archive_entry_symlink(entry));
  member.size = archive_entry_size(entry);
  member.sparse = archive_entry_sparse_count(entry) > 0;
  if (member.sparse) {
    member.sparseParts = static_cast<size_t>(archive_entry_sparse_reset(entry));
    la_int64_t offset = 0, length = 0;
    while (archive_entry_sparse_next(entry, &offset, &length) == ARCHIVE_OK)
      member.sparseEnd = std::max<int64_t>(member.sparseEnd, offset + length);
  }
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
      return fail(handle_->error());
    data.append(buffer, static_cast<size_t>(got));
  }
}

namespace {

// Skips a gap of a sparse member. A file system that cannot seek that far
// cannot hold the file: writing the gap as zeros instead would fill the disk
// for a member that holds almost nothing.
Status skipTo(int fd, int64_t from, int64_t to, const std::string& path) {
  if (to <= from)
    return {};
  if (::lseek(fd, to - from, SEEK_CUR) < 0)
    return fail(systemError("seek", path));
  return {};
}

}  // namespace

Status PackageReader::copyDataTo(int fd, const std::string& path) {
  if (!handle_ || !handle_->archive)
    return fail(closedError());
  int64_t position = 0;
  const int64_t size = handle_->entry != nullptr ? archive_entry_size(handle_->entry) : 0;
  DataMap map(handle_->entry != nullptr ? viewOf(archive_entry_pathname(handle_->entry)) : "",
              size);
  auto copied = forEachDataBlock(*handle_, [&](std::string_view block, int64_t offset) -> Status {
    TRY(map.take(offset, block.size()));
    TRY(skipTo(fd, position, offset, path));
    position = offset + static_cast<int64_t>(block.size());
    return writeAll(fd, block, path);
  });
  if (!copied)
    return copied;
  // A sparse member may end in a hole: give the file its full size.
  if (position < size && ::ftruncate(fd, size) != 0)
    return fail(systemError("truncate", path));
  return {};
}

Status PackageReader::checkDataMap() {
  if (!handle_ || !handle_->archive)
    return fail(closedError());
  if (handle_->entry == nullptr)
    return {};
  DataMap map(viewOf(archive_entry_pathname(handle_->entry)), archive_entry_size(handle_->entry));
  auto checked = forEachDataBlock(*handle_, [&](std::string_view block, int64_t offset) {
    return map.take(offset, block.size());
  });
  if (!checked)
    return fail(ofFile(checked.error(), handle_->source.filename));
  return {};
}

Status PackageReader::readDataInto(std::span<char> out) {
  if (!handle_ || !handle_->archive)
    return fail(closedError());
  const Error mismatch("archive: member data does not match its header");
  size_t filled = 0;
  auto read = forEachDataBlock(*handle_, [&](std::string_view block, int64_t offset) -> Status {
    if (static_cast<uint64_t>(offset) != filled || block.size() > out.size() - filled)
      return fail(mismatch);
    std::memcpy(out.data() + filled, block.data(), block.size());
    filled += block.size();
    return {};
  });
  if (!read)
    return read;
  if (filled != out.size())
    return fail(mismatch);
  return {};
}

Status PackageReader::close() {
  if (!handle_)
    return {};
  Status result;
  if (handle_->archive) {
    struct archive* a = handle_->archive.get();
    if (archive_read_close(a) != ARCHIVE_OK)
      result = fail(handle_->error());
    handle_->archive.reset();
    handle_->entry = nullptr;
  }
  // The tar reader stops at the end-of-archive blocks; the rest of the gzip
  // stream, with the last member's trailer, is checked here.
  if (handle_->source.gzip || handle_->source.ahead) {
    Status finished =
        handle_->source.ahead ? handle_->source.ahead->finish() : handle_->source.gzip->finish();
    handle_->source.gzip.reset();
    handle_->source.ahead.reset();
    if (!finished && result)
      result = fail(ofFile(finished.error(), handle_->source.filename));
  }
  return result;
}

Status PackageReader::closeFile() {
  if (!handle_)
    return {};
  handle_->archive.reset();
  handle_->entry = nullptr;
  Status result;
  if (handle_->source.gzip || handle_->source.ahead) {
    result = handle_->source.ahead ? handle_->source.ahead->closeFile()
                                   : handle_->source.gzip->closeFile();
    handle_->source.gzip.reset();
    handle_->source.ahead.reset();
  }
  return result;
}

}  // namespace jux
