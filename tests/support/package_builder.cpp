/*
 * Package archives are assembled in memory: the builder queues member descriptions, and tarBytes
 * turns the queue into a tar stream through libarchive, which appends to a string. Type flags that
 * libarchive would not write itself are patched into the finished bytes. Compression and file
 * output are layers on top, so the compressed, plain and truncated forms share one tar writer.
 * Errors are recorded as test failures without exceptions, and the functions then return whatever
 * they have.
 */
#include "support/package_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <zlib.h>

#include <cstdio>
#include <memory>

#include "jux_utils/sys/fs.h"
#include "support/root_invariants.h"

namespace jux::test {

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kTypeFlagOffset = 156;
// The checksum field is eight bytes wide and ends where the type flag begins: 148 + 8 = 156.
constexpr size_t kChecksumOffset = 148;

struct WriteFree {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

// The write callback for libarchive; out is the string given to archive_write_open. Returning the
// full length reports that every byte was taken.
la_ssize_t appendToString(struct archive*, void* out, const void* data, size_t length) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), length);
  return static_cast<la_ssize_t>(length);
}

int setForm(struct archive* a, TarForm form) {
  switch (form) {
    case TarForm::Ustar:
      return archive_write_set_format_ustar(a);
    case TarForm::Pax:
      return archive_write_set_format_pax(a);
    case TarForm::Gnu:
      return archive_write_set_format_gnutar(a);
  }
  // Reached when form holds none of the enumerators; tarBytes then records a failure.
  return ARCHIVE_FATAL;
}

// Rewrites the type flag of the header block at offset and its checksum.
void patchTypeFlag(std::string& tar, size_t offset, char flag) {
  char* header = tar.data() + offset;
  header[kTypeFlagOffset] = flag;
  // The checksum is defined with its own field read as spaces, so the field must be blanked before
  // the sum is taken.
  std::fill(header + kChecksumOffset, header + kChecksumOffset + 8, ' ');
  unsigned sum = 0;
  for (size_t i = 0; i < kBlock; ++i)
    sum += static_cast<unsigned char>(header[i]);
  // Six octal digits and a NUL fill seven bytes, and the space below fills the eighth. The largest
  // possible sum, 512 * 255 = 130560, is 377000 in octal, so six digits suffice.
  std::snprintf(header + kChecksumOffset, 8, "%06o", sum);
  header[kChecksumOffset + 7] = ' ';
}

// A failed write marks the test as failed but does not stop it: control returns to the caller.
void writeOrFail(const std::string& path, const std::string& bytes) {
  auto written = writeFile(path, bytes, 0644);
  if (!written)
    ADD_FAILURE() << written.error().message();
}

// The items {"a", "b"} under the key "keep" give the line "keep: a,b". An empty list adds no line,
// not even the key.
void appendList(std::string& out, const char* key, const std::vector<std::string>& items) {
  if (items.empty())
    return;
  out += key;
  out += ": ";
  for (size_t i = 0; i < items.size(); ++i)
    out += (i ? "," : "") + items[i];
  out += '\n';
}

void appendText(std::string& out, const char* key, const std::string& value) {
  if (!value.empty())
    out += std::string(key) + ": " + value + "\n";
}

}  // namespace

// The shared end of the methods that add a member. Returning the builder lets calls be chained,
// and the member pushed here is the one that owner and rawTypeFlag then change.
PackageBuilder& PackageBuilder::add(Member member) {
  members_.push_back(std::move(member));
  return *this;
}

PackageBuilder& PackageBuilder::file(std::string name, std::string content, mode_t mode) {
  return add(
      {.kind = Kind::File, .name = std::move(name), .content = std::move(content), .mode = mode});
}

PackageBuilder& PackageBuilder::dir(std::string name, mode_t mode) {
  return add({.kind = Kind::Dir, .name = std::move(name), .mode = mode});
}

PackageBuilder& PackageBuilder::symlink(std::string name, std::string target) {
  // For both kinds of link, content carries the target; tarBytes passes it on as the link name and
  // writes no data.
  return add(
      {.kind = Kind::Symlink, .name = std::move(name), .content = std::move(target), .mode = 0777});
}

PackageBuilder& PackageBuilder::hardlink(std::string name, std::string target) {
  return add({.kind = Kind::HardLink,
              .name = std::move(name),
              .content = std::move(target),
              .mode = 0644});
}

PackageBuilder& PackageBuilder::charDevice(std::string name, unsigned major, unsigned minor,
                                           mode_t mode) {
  return add({.kind = Kind::CharDevice,
              .name = std::move(name),
              .mode = mode,
              .major = major,
              .minor = minor});
}

PackageBuilder& PackageBuilder::blockDevice(std::string name, unsigned major, unsigned minor,
                                            mode_t mode) {
  return add({.kind = Kind::BlockDevice,
              .name = std::move(name),
              .mode = mode,
              .major = major,
              .minor = minor});
}

PackageBuilder& PackageBuilder::fifo(std::string name, mode_t mode) {
  return add({.kind = Kind::Fifo, .name = std::move(name), .mode = mode});
}

PackageBuilder& PackageBuilder::owner(uid_t uid, gid_t gid) {
  // back() on an empty vector is undefined, so a call made before any member was added becomes a
  // test failure.
  if (members_.empty()) {
    ADD_FAILURE() << "owner needs a member";
  } else {
    members_.back().uid = uid;
    members_.back().gid = gid;
  }
  return *this;
}

PackageBuilder& PackageBuilder::rawTypeFlag(char flag) {
  if (members_.empty()) {
    ADD_FAILURE() << "rawTypeFlag needs a member";
  } else {
    // Going through unsigned char keeps the value in 0 to 255, apart from the -1 that means no
    // patch. A flag of '\0' is stored as 0 and still gets patched.
    members_.back().rawTypeFlag = static_cast<unsigned char>(flag);
  }
  return *this;
}

// Builds the archive anew from the queued members on each call and leaves them unchanged. After an
// error in the middle it returns the bytes written so far.
std::string PackageBuilder::tarBytes() const {
  std::string tar;
  std::unique_ptr<struct archive, WriteFree> a(archive_write_new());
  // Unblocked output: each header lands in the string as soon as it is
  // written, so the offset of a member's own header block is known.
  if (setForm(a.get(), form_) != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(a.get(), 0) != ARCHIVE_OK ||
      archive_write_open(a.get(), &tar, nullptr, appendToString, nullptr) != ARCHIVE_OK) {
    ADD_FAILURE() << "tar writer: " << archive_error_string(a.get());
    return tar;
  }
  // Offsets, not pointers: the string may move in memory as it grows.
  std::vector<std::pair<size_t, char>> patches;
  for (const Member& m : members_) {
    std::unique_ptr<struct archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), m.name.c_str());
    archive_entry_set_perm(entry.get(), m.mode & 07777);
    // A fixed time keeps the clock out of the archive, so the same members give the same headers.
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    archive_entry_set_uid(entry.get(), m.uid);
    archive_entry_set_gid(entry.get(), m.gid);
    // A name is recorded just for id 0; other owners are stored by number alone.
    if (m.uid == 0)
      archive_entry_set_uname(entry.get(), "root");
    if (m.gid == 0)
      archive_entry_set_gname(entry.get(), "root");
    switch (m.kind) {
      case Kind::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The size goes into the header, so it must be set before the header is written, and the
        // data below must match it.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(m.content.size()));
        break;
      case Kind::Dir:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case Kind::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), m.content.c_str());
        break;
      case Kind::HardLink:
        // A hard link has no file type of its own: setting the link target on a regular entry
        // makes it one.
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), m.content.c_str());
        break;
      case Kind::CharDevice:
      case Kind::BlockDevice:
        archive_entry_set_filetype(entry.get(), m.kind == Kind::CharDevice ? AE_IFCHR : AE_IFBLK);
        archive_entry_set_rdev(entry.get(), makedev(m.major, m.minor));
        break;
      case Kind::Fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    // libarchive's codes fall as severity rises, so a mere warning passes and anything worse stops
    // the build.
    if (archive_write_header(a.get(), entry.get()) < ARCHIVE_WARN) {
      ADD_FAILURE() << "tar writer: " << m.name << ": " << archive_error_string(a.get());
      return tar;
    }
    // The member's own header is the last block written at this point, behind any extended
    // records. If those took 1024 bytes at the start of the archive, the size is now 1536 and the
    // offset 1536 - 512 = 1024. Once data follows, this sum would no longer hold.
    if (m.rawTypeFlag >= 0)
      patches.emplace_back(tar.size() - kBlock, static_cast<char>(m.rawTypeFlag));
    if (m.kind == Kind::File && !m.content.empty() &&
        archive_write_data(a.get(), m.content.data(), m.content.size()) !=
            static_cast<la_ssize_t>(m.content.size())) {
      ADD_FAILURE() << "tar writer: " << m.name << ": " << archive_error_string(a.get());
      return tar;
    }
  }
  // Closing writes the end of the archive into tar. Done here and not left to WriteFree, its
  // result can be checked and the patches work on complete bytes.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    ADD_FAILURE() << "tar writer: " << archive_error_string(a.get());
  }
  for (const auto& [offset, flag] : patches)
    patchTypeFlag(tar, offset, flag);
  return tar;
}

std::string PackageBuilder::gzipBytes() const {
  return gzipCompress(tarBytes());
}

void PackageBuilder::write(const std::string& path) const {
  writeOrFail(path, gzipBytes());
}

void PackageBuilder::writePlainTar(const std::string& path) const {
  writeOrFail(path, tarBytes());
}

void PackageBuilder::writeTruncated(const std::string& path, size_t keepBytes) const {
  std::string bytes = gzipBytes();
  // A keepBytes at or above the compressed size leaves the package whole.
  if (keepBytes < bytes.size())
    bytes.resize(keepBytes);
  writeOrFail(path, bytes);
}

std::string gzipCompress(const std::string& bytes) {
  z_stream stream{};
  // 15 window bits plus 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ADD_FAILURE() << "deflateInit2 failed";
    return {};
  }
  // deflateBound gives an upper limit for this input, so a single deflate call with Z_FINISH has
  // room to complete. The string is cut to the real length afterwards.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  // zlib's input pointer may be declared non-const, hence the cast; deflate only reads through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
    ADD_FAILURE() << "deflate did not finish";
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Fields with a default appear unless the test sets them to an empty text, which drops the line.
// With defaults alone the result has five lines: name, description, version, architecture and
// type.
std::string pkgInfoText(const PkgInfoFields& fields) {
  std::string out;
  appendText(out, "name", fields.name);
  appendText(out, "description", fields.description);
  appendText(out, "version", fields.version);
  appendText(out, "url", fields.url);
  appendText(out, "license", fields.license);
  appendText(out, "architecture", fields.arch);
  appendText(out, "type", fields.type);
  appendList(out, "keep", fields.keep);
  appendList(out, "depends", fields.depends);
  appendList(out, "make_depends", fields.makeDepends);
  appendList(out, "provides", fields.provides);
  return out;
}

void addMembers(PackageBuilder& builder, const std::vector<Member>& members) {
  // Member here is the namespace's own struct, not the one nested in PackageBuilder. Kind 'f'
  // stores data as content, 'd' ignores data, and any other kind becomes a symlink with data as
  // its target. Modes are the builder's defaults. A name "usr/" is stored as "files/usr/", with
  // its slash kept.
  for (const Member& m : members) {
    if (m.kind == 'f')
      builder.file("files/" + m.name, m.data);
    else if (m.kind == 'd')
      builder.dir("files/" + m.name);
    else
      builder.symlink("files/" + m.name, m.data);
  }
}

}  // namespace jux::test
