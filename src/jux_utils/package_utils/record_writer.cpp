#include "jux_utils/package_utils/record_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <set>

#include "jux_utils/package_utils/database.h"
#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"

namespace jux {

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0666;

Status syncDescriptor(int fd, const std::string& path) {
  if (::fsync(fd) != 0)
    return fail(systemError("fsync", path));
  return {};
}

Status syncDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return fail(systemError("open", path));
  Fd dir(fd);
  return syncDescriptor(dir.get(), path);
}

// Creates the file, writes the text and makes it durable before closing.
Status writeDurably(const std::string& path, std::string_view content) {
  auto fd = createFile(path, kFileMode);
  if (!fd)
    return fail(fd.error());
  if (auto written = writeAll(fd->get(), content, path); !written)
    return written;
  if (auto synced = syncDescriptor(fd->get(), path); !synced)
    return synced;
  if (fd->close() != 0)
    return fail(systemError("close", path));
  return {};
}

std::string joinLines(const std::vector<std::string>& lines) {
  size_t size = 0;
  for (const std::string& line : lines)
    size += line.size() + 1;
  std::string text;
  text.reserve(size);
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

Status writeRecordFiles(const std::string& dir, const PackageRecord& record) {
  if (auto made = makeDir(dir, kDirMode); !made)
    return made;
  if (auto files = writeDurably(joinPath(dir, "files"), joinLines(record.files)); !files) {
    return files;
  }
  if (auto info = writeDurably(joinPath(dir, "info"), record.info); !info)
    return info;
  if (record.postRemove) {
    auto hook = writeDurably(joinPath(dir, "post_remove.sh"), *record.postRemove);
    if (!hook)
      return hook;
  }
  return syncDirectory(dir);
}

// Removes the directory it names when it goes out of scope, so that no
// half-written or replaced record is ever left lying beside the database.
class ScratchDir {
 public:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    if (!kept_)
      (void)removeAll(path_);
  }

  const std::string& path() const { return path_; }
  // Leaves the directory in place: it holds the only copy of something.
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// Puts the new record in place of the old one. Where the file system cannot
// exchange two names atomically, the old record is first moved aside; for a
// moment the package then has no record, but neither version is ever lost.
Status swapIntoPlace(const std::string& fresh, const std::string& pkgDir, ScratchDir& asideDir) {
  const std::string& aside = asideDir.path();
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, pkgDir.c_str(), RENAME_EXCHANGE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS)
    return fail(systemError("rename", fresh + " " + pkgDir));
  if (::rename(pkgDir.c_str(), aside.c_str()) != 0) {
    return fail(systemError("rename", pkgDir + " " + aside));
  }
  if (::rename(fresh.c_str(), pkgDir.c_str()) != 0) {
    int code = errno;
    if (::rename(aside.c_str(), pkgDir.c_str()) != 0)
      asideDir.keep();
    return fail(systemError("rename", fresh + " " + pkgDir, code));
  }
  return {};
}

constexpr std::string_view kFreshPrefix = ".installed-tmp-";
constexpr std::string_view kAsidePrefix = ".installed-old-";

// The pid a scratch directory's name ends in, 0 when the name has none.
pid_t scratchOwner(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix))
    return 0;
  name.remove_prefix(prefix.size());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size() || pid <= 0)
    return 0;
  return pid;
}

bool isGone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Scratch directories of runs that were killed before they could remove
// them. After an exchange the temporary name holds the replaced record, and
// after the fallback's two renames the aside name does; either alone is
// garbage. Both of one run together mean it died between the renames: the
// aside one is then the only copy of the old record and the temporary one of
// the new, so both are left for the administrator. A pid that is still alive
// may be a writer at work and is never touched. Failures here are ignored:
// the record can be written all the same.
void removeStaleScratch(const std::string& databaseDir) {
  auto names = listDir(databaseDir);
  if (!names)
    return;
  std::set<pid_t> fresh, aside;
  for (const std::string& name : *names) {
    if (pid_t pid = scratchOwner(name, kFreshPrefix))
      fresh.insert(pid);
    if (pid_t pid = scratchOwner(name, kAsidePrefix))
      aside.insert(pid);
  }
  auto sweep = [&](const std::set<pid_t>& owners, const std::set<pid_t>& others,
                   std::string_view prefix) {
    for (pid_t pid : owners) {
      if (pid != ::getpid() && !others.contains(pid) && isGone(pid)) {
        (void)removeAll(joinPath(databaseDir, std::string(prefix) + std::to_string(pid)));
      }
    }
  };
  sweep(fresh, aside, kFreshPrefix);
  sweep(aside, fresh, kAsidePrefix);
}

}  // namespace

Status writePackageRecord(const std::string& rootDir, const std::string& name,
                          const PackageRecord& record) {
  if (!isValidRecordName(name))
    return fail("invalid package name: " + name);
  const std::string installedDir = installedDirOf(rootDir);
  const std::string pkgDir = joinPath(installedDir, name);
  // Outside installed/, where every entry counts as a package.
  const std::string databaseDir = joinPath(installedDir, "..");
  const std::string pid = std::to_string(::getpid());

  if (auto made = makeDirs(installedDir, kDirMode); !made)
    return made;
  removeStaleScratch(databaseDir);
  ScratchDir fresh(joinPath(databaseDir, std::string(kFreshPrefix) + pid));
  ScratchDir aside(joinPath(databaseDir, std::string(kAsidePrefix) + pid));
  if (auto stale = removeAll(fresh.path()); !stale)
    return stale;
  if (auto written = writeRecordFiles(fresh.path(), record); !written)
    return written;

  auto existing = lstatPath(pkgDir);
  if (!existing && !existing.error().isNotFound())
    return fail(existing.error());
  if (existing) {
    // The old record ends up under the temporary name and goes with it.
    if (auto swapped = swapIntoPlace(fresh.path(), pkgDir, aside); !swapped) {
      return swapped;
    }
  } else if (::rename(fresh.path().c_str(), pkgDir.c_str()) != 0) {
    return fail(systemError("rename", fresh.path() + " " + pkgDir));
  }
  return syncDirectory(installedDir);
}

}  // namespace jux
