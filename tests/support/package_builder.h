#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace jux::test {

struct Member;

// The header form the builder writes. Long names (over 100 bytes) use the
// form's own mechanism: a PAX "path" record, a GNU "././@LongLink" member or
// the ustar prefix field (up to 255 bytes, split at a '/').
enum class TarForm { Ustar, Pax, Gnu };

// Builds package archives for tests with exact control over member names,
// kinds, modes, link targets and contents. Members are written in the order
// they were added; names are stored exactly as given (no "./" is added, a
// trailing '/' is kept).
//
//   PackageBuilder b;
//   b.file("pkg.info", pkgInfoText({.name = "demo"}));
//   b.dir("files/usr/");
//   b.file("files/usr/bin/tool", "data", 0755);
//   b.symlink("files/usr/bin/t", "tool");
//   b.write(path);
class PackageBuilder {
 public:
  explicit PackageBuilder(TarForm form = TarForm::Pax) : form_(form) {}

  PackageBuilder& file(std::string name, std::string content, mode_t mode = 0644);
  PackageBuilder& dir(std::string name, mode_t mode = 0755);
  PackageBuilder& symlink(std::string name, std::string target);
  // A hard link to the member stored as target.
  PackageBuilder& hardlink(std::string name, std::string target);
  PackageBuilder& charDevice(std::string name, unsigned major, unsigned minor, mode_t mode = 0644);
  PackageBuilder& blockDevice(std::string name, unsigned major, unsigned minor, mode_t mode = 0644);
  PackageBuilder& fifo(std::string name, mode_t mode = 0644);
  // Overwrites the raw type flag byte of the most recently added member's
  // header (and fixes its checksum), e.g. '\0' for an old-style header.
  PackageBuilder& rawTypeFlag(char flag);
  // Records the owner of the most recently added member (root by default).
  PackageBuilder& owner(uid_t uid, gid_t gid);

  // The uncompressed tar archive.
  std::string tarBytes() const;
  // The gzip-compressed package, as a package file holds it.
  std::string gzipBytes() const;

  // Writes the gzip-compressed package. Aborts the test on failure.
  void write(const std::string& path) const;
  // Writes the plain tar archive without compression.
  void writePlainTar(const std::string& path) const;
  // Writes only the first keepBytes bytes of the gzip-compressed package.
  void writeTruncated(const std::string& path, size_t keepBytes) const;

 private:
  enum class Kind { File, Dir, Symlink, HardLink, CharDevice, BlockDevice, Fifo };
  struct Member {
    Kind kind;
    std::string name;
    std::string content;  // data of a file, target of a link
    mode_t mode = 0;
    unsigned major = 0;
    unsigned minor = 0;
    int rawTypeFlag = -1;  // -1: as written by libarchive
    uid_t uid = 0;
    gid_t gid = 0;
  };

  PackageBuilder& add(Member member);

  TarForm form_;
  std::vector<Member> members_;
};

// Fields of a pkg.info text. The required ones have usable defaults, so a test
// names only what it cares about: pkgInfoText({.name = "demo", .depends = {"libc"}}).
struct PkgInfoFields {
  std::string name = "demo";
  std::string description = "A test package";
  std::string version = "1.0";
  std::string type = "binary";
  std::string arch = "any";
  std::string url;
  std::string license;
  std::vector<std::string> keep;
  std::vector<std::string> depends;
  std::vector<std::string> makeDepends;
  std::vector<std::string> provides;
};

// A pkg.info text in the plain "key: value" form; lists joined by ',' and
// written only when non-empty; empty texts are left out.
std::string pkgInfoText(const PkgInfoFields& fields);

// gzip-compresses the bytes (for hand-made archive contents).
std::string gzipCompress(const std::string& bytes);

// Adds each member under files/, in order.
void addMembers(PackageBuilder& builder, const std::vector<Member>& members);

}  // namespace jux::test
