#include "jux_utils/package_utils/extract.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string_view>

#include "jux_utils/package_utils/archive.h"
#include "jux_utils/package_utils/database.h"
#include "jux_utils/package_utils/extract_links.h"
#include "jux_utils/package_utils/hooks.h"
#include "jux_utils/progress.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"

namespace jux {

namespace {

constexpr std::string_view kPayloadPrefix = "files/";
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kNewDirMode = 0755;
constexpr mode_t kModeBits = 07777;

std::string withoutPayloadPrefix(std::string_view name) {
  if (name.starts_with(kPayloadPrefix))
    name.remove_prefix(kPayloadPrefix.size());
  return std::string(name);
}

// One pass over a package's payload: lays every member under files/ into
// the root and collects the package-relative paths it handled.
class Extraction {
 public:
  Extraction(const PackageInfo& pkgInfo, const std::string& rootDir)
      : rootDir_(rootDir), keep_(pkgInfo.Keep.begin(), pkgInfo.Keep.end()) {}

  Status run(PackageReader& reader) {
    for (;;) {
      auto member = reader.next();
      if (!member)
        return fail(member.error());
      if (!*member)
        break;
      if (auto handled = handle(reader, **member); !handled)
        return handled;
    }
    return makeHardLinks();
  }

  std::vector<std::string> takeFiles() { return std::move(files_); }

 private:
  struct Target {
    std::string trimmedName;      // as stored, less files/
    std::string extractFilename;  // root-joined and cleaned
  };

  Status handle(PackageReader& reader, const ArchiveMember& member) {
    if (!member.name.starts_with(kPayloadPrefix) || member.name == kPayloadPrefix)
      return {};
    Target target{withoutPayloadPrefix(member.name), ""};
    target.extractFilename = joinPath(rootDir_, target.trimmedName);
    if (auto safe = checkDestination(member.name, target.extractFilename); !safe)
      return safe;

    switch (member.typeFlag) {
      case typeflag::Regular:
        return extractRegular(reader, member, target);
      case typeflag::HardLink:
        return collectHardLink(member, target);
      case typeflag::Symlink:
        return extractSymlink(member, target);
      case typeflag::Directory:
        return extractDirectory(target);
      default:
        return fail("ExtractTarGz: unknown type: " +
                    std::to_string(static_cast<unsigned char>(member.typeFlag)) + " in " +
                    target.extractFilename);
    }
  }

  // Nothing may land outside the root, neither by climbing ".." components
  // nor through a symbolic link that this same archive has just laid down.
  Status checkDestination(std::string_view memberName, const std::string& path) const {
    return checkPlace("member " + std::string(memberName), path);
  }

  Status checkLinkTarget(std::string_view memberName, const std::string& path) const {
    return checkPlace("hard link target of member " + std::string(memberName), path);
  }

  Status checkPlace(const std::string& what, const std::string& path) const {
    if (!isWithin(rootDir_, path))
      return fail(what + " lies outside the root " + rootDir_);
    if (ownSymlinks_.passesThrough(path))
      return fail(what + " passes through a symbolic link laid down by the same package");
    return {};
  }

  bool isKept(const Target& target) const {
    if (keep_.empty() || !keep_.contains(target.trimmedName))
      return false;
    return pathExists(target.extractFilename);
  }

  // Whatever stood at the path goes first, so a link or a file is replaced
  // rather than written through.
  Status clearPath(const std::string& path) {
    ownSymlinks_.forget(path);
    return removeIfExists(path);
  }

  Status extractRegular(PackageReader& reader, const ArchiveMember& member, const Target& target) {
    const std::string& path = target.extractFilename;
    if (isKept(target)) {
      progress("Skipping File: ", path, "(File is configured to be kept during installs/updates)");
      files_.push_back(target.trimmedName);
      return {};
    }
    auto created = createFresh(path);
    if (!created)
      return fail(created.error());
    progress("Creating File: ", path);
    files_.push_back(target.trimmedName);
    if (!*created)
      return fail(created->error());
    Fd& file = **created;
    if (auto copied = reader.copyDataTo(file.get(), path); !copied)
      return copied;
    // fchmod, unlike the create, is not subject to the umask.
    if (::fchmod(file.get(), member.mode & kModeBits) != 0)
      return fail(systemError("chmod", path));
    if (file.close() != 0)
      return fail(systemError("close", path));
    return {};
  }

  // Removes what stands at the path and creates the file. The outer error is
  // the removal's; the inner result is the create's, which is reported only
  // after its progress line. Most paths are new, so an exclusive create is
  // tried first and spares the removal its lookup.
  Result<Result<Fd>> createFresh(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
    if (fd >= 0)
      return Result<Fd>(Fd(fd));
    if (auto cleared = clearPath(path); !cleared)
      return fail(cleared.error());
    return createFile(path, kNewFileMode);
  }

  Status collectHardLink(const ArchiveMember& member, const Target& target) {
    std::string linkTarget = cleanPath(withoutPayloadPrefix(member.linkName));
    std::string targetPath = joinPath(rootDir_, withoutPayloadPrefix(member.linkName));
    if (auto safe = checkLinkTarget(member.name, targetPath); !safe)
      return safe;
    progress("Detected Hard Link: ", target.extractFilename, " -> ", targetPath);
    files_.push_back(target.trimmedName);
    hardLinks_.add({target.extractFilename, std::move(linkTarget), std::string(member.name)});
    return clearPath(target.extractFilename);
  }

  Status extractSymlink(const ArchiveMember& member, const Target& target) {
    const std::string& path = target.extractFilename;
    progress("Creating Symlink: ", path, " -> ", member.linkName);
    files_.push_back(target.trimmedName);
    if (auto cleared = clearPath(path); !cleared)
      return cleared;
    if (auto made = makeSymlink(std::string(member.linkName), path); !made)
      return made;
    ownSymlinks_.add(path);
    return {};
  }

  Status extractDirectory(const Target& target) {
    files_.push_back(target.trimmedName);
    auto made = makeDir(target.extractFilename, kNewDirMode);
    if (!made) {
      if (made.error().code() == EEXIST)
        return {};
      return made;
    }
    progress("Creating Directory: ", target.extractFilename);
    return {};
  }

  // The links wait until the whole archive is read, so that a link may name
  // a target that comes later. Symbolic links laid down after a link member
  // was read are checked against here.
  Status makeHardLinks() {
    for (const PendingHardLink& link : hardLinks_.inOrder()) {
      std::string targetPath = joinPath(rootDir_, link.target);
      if (auto safe = checkDestination(link.memberName, link.path); !safe)
        return safe;
      if (auto safe = checkLinkTarget(link.memberName, targetPath); !safe)
        return safe;
      progress("Creating Hard Link: ", link.path, " -> ", targetPath);
      if (auto made = makeHardLink(targetPath, link.path); !made)
        return made;
    }
    return {};
  }

  const std::string& rootDir_;
  std::set<std::string, std::less<>> keep_;
  std::vector<std::string> files_;
  OwnSymlinks ownSymlinks_;
  PendingHardLinks hardLinks_;
};

Status runPreHook(const PackageInfo& pkgInfo, const std::string& filename,
                  const std::string& rootDir) {
  Operation operation =
      IsPackageInstalled(pkgInfo.Name, rootDir) ? Operation::Update : Operation::Install;
  return ExecutePackageScripts(filename, rootDir, operation, false);
}

}  // namespace

Result<std::vector<std::string>> extractPackage(const PackageInfo& pkgInfo,
                                                const std::string& filename,
                                                const std::string& rootDir) {
  if (auto hook = runPreHook(pkgInfo, filename, rootDir); !hook)
    return fail(hook.error());
  auto reader = PackageReader::open(filename);
  if (!reader)
    return fail(reader.error());
  Extraction extraction(pkgInfo, rootDir);
  if (auto extracted = extraction.run(*reader); !extracted)
    return fail(extracted.error());
  (void)reader->close();
  return extraction.takeFiles();
}

}  // namespace jux
