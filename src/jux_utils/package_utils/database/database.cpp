/*
 * Answers queries about installed packages from the record directories below installed/. A
 * Database opens that directory once and reaches every record relative to the descriptor, so the
 * query methods call installedDir() before they use installed_. The static-like damage checks run
 * on the same descriptor and decide whether a files list may be read at all. The functions taking
 * a root path at the end open the root and put one query to a temporary Database.
 */
#include "jux_utils/package_utils/database/database.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "jux_utils/package_utils/database/files_list_reader.h"
#include "jux_utils/package_utils/database/record_scratch.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/in_root.h"
#include "jux_utils/sys/paths.h"

namespace jux {

std::string installedDirOf(const std::string& rootDir) {
  return joinPath(rootDir, "var/lib/jux/installed/");
}

bool isValidRecordName(std::string_view pkg) {
  return isPlainName(pkg);
}

namespace {

// Whether the record's entry of that name is missing or a regular file.
bool entryIsSound(int installedDir, std::string& rel, const std::string& pkg, const char* entry) {
  // rel is the caller's buffer: when the answer is false it holds "<pkg>/<entry>", which
  // recordDamage returns as it stands.
  rel.assign(pkg).append("/").append(entry);
  struct stat st {};
  // Without following links, a link shows as a link and fails the S_ISREG test. Errors other than
  // ENOENT count as unsound, such as ENOTDIR when pkg is itself a file.
  if (::fstatat(installedDir, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::string> recordDamage(int installedDir, const std::string& pkg) {
  struct stat st {};
  if (::fstatat(installedDir, pkg.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  if (!S_ISDIR(st.st_mode))
    return pkg;
  std::string rel;
  // The first unsound entry in this order is the one reported: with a link at files and a FIFO at
  // post_remove.sh, package foo gives "foo/files".
  for (const char* entry : {"info", "files", "post_remove.sh"}) {
    if (!entryIsSound(installedDir, rel, pkg, entry))
      return rel;
  }
  return std::nullopt;
}

bool recordSoundBesideItsList(int installedDir, const std::string& pkg) {
  std::string rel;
  return entryIsSound(installedDir, rel, pkg, "info") &&
         entryIsSound(installedDir, rel, pkg, "post_remove.sh");
}

int Database::installedDir() {
  if (!installed_)
    installed_ = Fd(root_->openRaw(kInstalledDir, O_PATH | O_DIRECTORY));
  return installed_.get();
}

bool Database::isInstalled(const std::string& pkg) {
  // The name is checked before it becomes part of a path, and installedDir() must run before
  // installed_.get() is used below.
  if (!isValidRecordName(pkg) || installedDir() < 0)
    return false;
  struct stat st {};
  // Whatever stands under the name counts, even a dangling link or a plain file, so a damaged
  // record is still reported as installed.
  return ::fstatat(installed_.get(), pkg.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<std::vector<std::string>> Database::names() {
  if (installedDir() < 0) {
    // errno comes from the failed installedDir() call, so nothing that may change it can go
    // between the two.
    if (errno == ENOENT)
      return std::vector<std::string>{};
    return fail(root_->error("open", kInstalledDir, errno));
  }
  auto names = listDirAt(installed_.get(), ".", installedPath());
  if (!names)
    return names;
  std::erase_if(*names, isRecordScratchName);
  return names;
}

// A damaged record's list is never read: it owns nothing.
bool Database::openFiles(const std::string& pkg, FilesListReader& reader) {
  if (!isValidRecordName(pkg) || installedDir() < 0)
    return reader.openAt(-1, pkg);  // fails, and leaves the reader empty
  if (!recordSoundBesideItsList(installed_.get(), pkg))
    return reader.openAt(-1, pkg);
  return reader.openAt(installed_.get(), pkg + "/files");
}

// The list is counted first: grown by doubling, a list of 20,000 paths
// would take half as much room again, and briefly twice that, for a second
// read of a file that is in the cache by then.
std::vector<std::string> Database::files(const std::string& pkg) {
  std::vector<std::string> files;
  FilesListReader reader;
  if (!openFiles(pkg, reader))
    return files;
  size_t lines = 0;
  // The count only sizes the reservation. If the list changes before the second pass, the result
  // is what that pass reads.
  while (reader.nextLine())
    ++lines;
  if (!openFiles(pkg, reader))
    return files;
  files.reserve(lines);
  while (auto line = reader.nextLine())
    files.emplace_back(*line);
  return files;
}

Result<std::vector<std::string>> Database::wholeFiles(const std::string& pkg) {
  // Damage is tested first because openFiles would turn it into a plain failure to open, without
  // the name of the entry at fault.
  if (auto damaged = damage(pkg))
    return fail("damaged record: " + *damaged + " is not a regular file");
  std::vector<std::string> files;
  FilesListReader reader;
  const std::string path = joinPath(installedPath(), pkg + "/files");
  if (!openFiles(pkg, reader) && reader.stop() == FilesListReader::Stop::NoList)
    return files;
  // The first pass counts and the second fills: three lines give a reservation of three, then
  // three appends. Both passes go through the switch, so a read that stops early in either one is
  // an error.
  for (bool counting : {true, false}) {
    size_t lines = 0;
    while (auto line = reader.nextLine()) {
      if (counting)
        ++lines;
      else
        files.emplace_back(*line);
    }
    switch (reader.stop()) {
      case FilesListReader::Stop::None:
        break;
      case FilesListReader::Stop::NoList:
      case FilesListReader::Stop::NotAList:
        return fail("damaged record: " + path + " is not a regular file");
      case FilesListReader::Stop::LineTooLong:
        return fail("damaged record: " + path + " holds a line longer than " +
                    std::to_string(kFilesListLineLimit - 1) + " bytes");
      case FilesListReader::Stop::OpenFailed:
        return fail(systemError("open", path, reader.errorCode()));
      case FilesListReader::Stop::ReadFailed:
        return fail(systemError("read", path, reader.errorCode()));
    }
    if (counting) {
      files.reserve(lines);
      // The result can be ignored: if reopening fails, the next pass reads no lines and
      // reader.stop() gives the reason.
      openFiles(pkg, reader);
    }
  }
  return files;
}

std::optional<std::string> Database::damage(const std::string& pkg) {
  if (!isValidRecordName(pkg) || installedDir() < 0)
    return std::nullopt;
  auto entry = recordDamage(installed_.get(), pkg);
  if (!entry)
    return std::nullopt;
  return joinPath(installedPath(), *entry);
}

Fd Database::openRecordFile(const std::string& pkg, const char* name) {
  if (!isValidRecordName(pkg) || installedDir() < 0)
    return Fd();
  const std::string path = pkg + "/" + name;
  // O_NONBLOCK keeps the open from waiting for a writer when the entry is a FIFO. The type is then
  // checked on the open descriptor, so the file tested is the file handed out.
  Fd fd(openBeneathWithoutLinks(installed_.get(), path.c_str(), O_RDONLY | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return Fd();
  return fd;
}

std::optional<PackageInfo> Database::info(const std::string& pkg, bool defaultValues) {
  Fd fd = openRecordFile(pkg, "info");
  if (!fd)
    return std::nullopt;
  auto text = readAll(fd.get(), pkg);
  if (!text)
    return std::nullopt;
  auto info = ReadPackageInfo(*text, defaultValues);
  if (!info)
    return std::nullopt;
  return std::move(*info);
}

bool IsPackageInstalled(const std::string& pkg, const std::string& rootDir) {
  // Database keeps a pointer to the root, so the root has to be a named local that outlives it.
  const Root root = Root::open(rootDir);
  return Database(root).isInstalled(pkg);
}

Result<std::vector<std::string>> GetInstalledPackages(const std::string& rootDir) {
  const Root root = Root::open(rootDir);
  return Database(root).names();
}

std::vector<std::string> GetPackageFiles(const std::string& pkg, const std::string& rootDir) {
  const Root root = Root::open(rootDir);
  return Database(root).files(pkg);
}

std::optional<PackageInfo> GetPackageInfo(const std::string& pkg, const std::string& rootDir,
                                          bool defaultValues) {
  const Root root = Root::open(rootDir);
  return Database(root).info(pkg, defaultValues);
}

}  // namespace jux
