#include "jux_utils/package_utils/root/payload_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "jux_utils/package_utils/root/granted_mode.h"
#include "jux_utils/package_utils/root/payload_link_target.h"
#include "jux_utils/progress.h"
#include "jux_utils/sys/directory_reader.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/try.h"

namespace jux {

namespace {

constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
constexpr mode_t kOwnerOnly = 0600;
// Enough attempts that only a directory flooded with our own names exhausts them.
constexpr int kMaxAttempts = 100;

// Where the last component of the message path starts: the same text ends
// both the relative path and the message path.
size_t nameInPath(const std::string& rel, size_t relNameAt, const std::string& path) {
  return path.size() - (rel.size() - relNameAt);
}

// No directory or lookup can hold the name: the removal that makes way for
// it tells why, before anything is looked up.
bool tooLong(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  const size_t name = slash == std::string::npos ? rel.size() : rel.size() - slash - 1;
  return name > NAME_MAX || rel.size() >= PATH_MAX;
}

// Whether the directory name in dirFd holds nothing; -1 with errno set
// when it cannot be read.
int isEmptyDirectory(int dirFd, const char* name) {
  const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return -1;
  auto empty = directoryIsEmpty(fd, name);
  if (!empty) {
    errno = empty.error().code();
    return -1;
  }
  return *empty ? 1 : 0;
}

}  // namespace

Error nonDirectoryInTheWay(const std::string& path) {
  return Error("mkdir " + path + ": a non-directory stands there", EEXIST);
}

PayloadFiles::PayloadFiles(Transaction& transaction)
    : transaction_(transaction),
      root_(transaction.root()),
      trackDevices_(transaction.root().isLive()),
      names_(transaction.tempTag()) {}

void PayloadFiles::forgetDirectory() {
  parent_.forget();
}

int PayloadFiles::parentOf(const std::string& rel, size_t& nameAt) {
  const int fd = parent_.of(root_, rel, nameAt);
  if (fd >= 0 && trackDevices_ && parent_.opened() != lastOpened_) {
    lastOpened_ = parent_.opened();
    transaction_.reached(fd);
  }
  return fd;
}

// Whether what stands at the place can be replaced by rename: a file or a
// link can, and an empty directory once it is removed at the commit; a
// directory with something in it cannot, which is the error its removal
// would give. True when a directory stands there.
Result<bool> PayloadFiles::replaceable(int dirFd, const char* name, const std::string& path) {
  struct stat st {};
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(systemError("remove", path));
  if (!S_ISDIR(st.st_mode))
    return false;
  const int empty = isEmptyDirectory(dirFd, name);
  if (empty < 0)
    return fail(systemError("remove", path));
  if (empty == 0)
    return fail(systemError("remove", path, ENOTEMPTY));
  return true;
}

std::optional<Fd> PayloadFiles::createNew(const std::string& rel, const std::string&) {
  if (tooLong(rel) || !transaction_.prepare())
    return std::nullopt;
  size_t nameAt = 0;
  const int dirFd = parentOf(rel, nameAt);
  if (dirFd < 0)
    return std::nullopt;
  transaction_.willMake(rel);
  Fd fd(::openat(dirFd, rel.c_str() + nameAt, kNewFileFlags, kOwnerOnly));
  if (!fd)
    return std::nullopt;
  transaction_.madeEntry(rel);
  return fd;
}

// Makes the entry under a fresh temporary name with make(dirFd, name), which
// returns 0 or the errno value, and hands it to the transaction.
template <class Make>
Status PayloadFiles::makeBeside(int dirFd, const std::string& rel, bool replacesDirectory,
                                Make&& make) {
  TempNames::Name name;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    names_.next(name);
    transaction_.willStage(rel, name.data());
    const int code = make(dirFd, name.data());
    if (code == 0) {
      transaction_.staged(rel, name.data(), replacesDirectory);
      return {};
    }
    if (code != EEXIST)
      return fail(Error("", code));
  }
  return fail(Error("", EEXIST));
}

// Makes an entry with make(dirFd, name), which returns 0 or the errno value:
// in place where nothing stands, beside it otherwise, for the commit to put
// in place. failed turns an errno value into the entry's error.
template <class Make, class Failed>
Status PayloadFiles::makeEntry(int dirFd, const std::string& rel, size_t nameAt,
                               const std::string& path, const std::string* linkTarget,
                               ino_t hardLinkInode, Make&& make, Failed&& failed) {
  TRY(transaction_.prepare());
  const char* name = rel.c_str() + nameAt;
  if (linkTarget != nullptr)
    transaction_.willMakeLink(rel, *linkTarget);
  else if (hardLinkInode != 0)
    transaction_.willMakeHardLink(rel, hardLinkInode);
  else
    transaction_.willMake(rel);
  if (const int code = make(dirFd, name); code == 0) {
    transaction_.madeEntry(rel);
    return {};
  } else if (code != EEXIST) {
    return failed(code);
  }
  auto directory = replaceable(dirFd, name, path);
  if (!directory)
    return fail(directory.error());
  auto made = makeBeside(dirFd, rel, *directory, make);
  return made ? made : failed(made.error().code());
}

Status PayloadFiles::makeSymlink(const std::string& target, const std::string& rel,
                                 const std::string& path) {
  auto failed = [&](int code) { return fail(root_.errorAt("symlink", target + " " + path, code)); };
  size_t nameAt = 0;
  const int dirFd = parentOf(rel, nameAt);
  if (dirFd < 0)
    return failed(errno);
  return makeEntry(
      dirFd, rel, nameAt, path, &target, 0,
      [&](int fd, const char* name) {
        return ::symlinkat(target.c_str(), fd, name) == 0 ? 0 : errno;
      },
      failed);
}

Status PayloadFiles::makeHardLink(const std::string& targetRel, const std::string& targetPath,
                                  const std::string& rel, const std::string& path) {
  auto failed = [&](int code) {
    return fail(root_.errorAt("link", targetPath + " " + path, code));
  };
  ParentDirectory targetParent;
  size_t targetNameAt = 0;
  const int targetDir = targetParent.of(root_, targetRel, targetNameAt);
  if (targetDir < 0)
    return failed(errno);
  const char* staged = transaction_.stagedNameOf(targetRel);
  const char* source = staged != nullptr ? staged : targetRel.c_str() + targetNameAt;
  struct stat targetStat {};
  if (::fstatat(targetDir, source, &targetStat, AT_SYMLINK_NOFOLLOW) != 0)
    return failed(errno);
  size_t nameAt = 0;
  const int dirFd = parentOf(rel, nameAt);
  if (dirFd < 0)
    return failed(errno);
  return makeEntry(
      dirFd, rel, nameAt, path, nullptr, targetStat.st_ino,
      [&](int fd, const char* name) {
        return ::linkat(targetDir, source, fd, name, 0) == 0 ? 0 : errno;
      },
      failed);
}

Result<int> PayloadFiles::parentForDirectory(const std::string& rel, const std::string& path,
                                             size_t& nameAt) {
  const int dirFd = parentOf(rel, nameAt);
  if (dirFd < 0)
    return fail(root_.errorAt("mkdir", path, errno));
  TRY(transaction_.prepare());
  return dirFd;
}

Status PayloadFiles::makeDirectory(const std::string& rel, const std::string& path,
                                   const RecordedMode& mode) {
  size_t nameAt = 0;
  TRY_ASSIGN(const int dirFd, parentForDirectory(rel, path, nameAt));
  const char* name = rel.c_str() + nameAt;
  // A directory that stands already gets no line saying the run may make
  // it: the way back would take it, once emptied of the run's files, for
  // one the run made, though another package (or the admin) made it.
  if (struct stat st; ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    return {};
  transaction_.willMake(rel);
  if (::mkdirat(dirFd, name, 0700) == 0) {
    transaction_.madeDirectory(rel);
    // Set once it is made, since mkdir applies the umask and may take a
    // set-group-ID bit from its parent. Until then only its owner could
    // enter it, which suits a /root, and nothing can be placed in it yet.
    if (::fchmodat(dirFd, name, grantedMode(mode, dirFd, name), 0) != 0)
      return fail(systemError("chmod", path));
    report(root_, "Creating Directory: ", path);
    return {};
  }
  if (errno != EEXIST)
    return fail(systemError("mkdir", path));
  if (Fd(root_.openRaw(rel, O_PATH | O_DIRECTORY)))
    return {};
  if (errno == ENOENT) {
    if (auto target = danglingLinkTarget(root_, rel))
      return makeLinkedDirectory(*target, path, mode);
  }
  return fail(nonDirectoryInTheWay(path));
}

Result<std::string> PayloadFiles::replaceLinkByDirectory(const std::string& rel,
                                                         const std::string& path,
                                                         const RecordedMode& mode) {
  size_t nameAt = 0;
  TRY_ASSIGN(const int dirFd, parentForDirectory(rel, path, nameAt));
  const std::string dir = rel.substr(0, nameAt);  // with its '/', or empty
  TempNames::Name name;
  std::string tempRel;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kMaxAttempts)
      return fail(systemError("mkdir", path, EEXIST));
    names_.next(name);
    tempRel = dir + name.data();
    transaction_.willStage(rel, name.data());
    transaction_.willMake(tempRel);
    if (::mkdirat(dirFd, name.data(), 0700) == 0)
      break;
    if (errno != EEXIST)
      return fail(systemError("mkdir", path));
  }
  transaction_.madeDirectory(tempRel);
  transaction_.staged(rel, name.data(), false);
  if (::fchmodat(dirFd, name.data(), grantedMode(mode, dirFd, name.data()), 0) != 0)
    return fail(systemError("chmod", path));
  report(root_, "Creating Directory: ", path);
  return tempRel;
}

// The link stays; the directory it names is made where it leads, reported
// under the member's path.
Status PayloadFiles::makeLinkedDirectory(const DanglingLinkTarget& target, const std::string& path,
                                         const RecordedMode& mode) {
  const std::string rel = target.rel();
  const int dirFd = target.dir.get();
  const char* name = target.name.c_str();
  if (trackDevices_)
    transaction_.reached(dirFd);
  transaction_.willMake(rel);
  if (::mkdirat(dirFd, name, 0700) != 0)
    return fail(systemError("mkdir", root_.pathOf(rel)));
  transaction_.madeDirectory(rel);
  if (::fchmodat(dirFd, name, grantedMode(mode, dirFd, name), 0) != 0)
    return fail(systemError("chmod", root_.pathOf(rel)));
  report(root_, "Creating Directory: ", path);
  return {};
}

// A failure to open the directory is one the removal of the path would have
// met as well (a parent that is not a directory, say), so it is reported in
// the removal's words; a missing parent only fails the create.
Result<Result<int>> PayloadFiles::openDirectory(const std::string& rel, const std::string& path,
                                                size_t& nameAt) {
  const int fd = parentOf(rel, nameAt);
  if (fd >= 0)
    return Result<int>(fd);
  const int code = errno;
  if (code == ENOENT)
    return Result<int>(fail(systemError("open", path, code)));
  return fail(root_.errorAt("remove", path, code));
}

Status PayloadFiles::layDownFile(const std::string& rel, const std::string& path,
                                 const RecordedMode& mode, const ContentWriter& write) {
  auto created = create(rel, path);
  if (!created)
    return fail(created.error());
  report(root_, "Creating File: ", path);
  if (!*created)
    return fail(created->error());
  StagedFile& file = **created;
  TRY(write(file.fd()));
  // fchmod, unlike the create, is not subject to the umask.
  if (::fchmod(file.fd(), grantedMode(mode, file.fd())) != 0)
    return fail(systemError("chmod", path));
  return place(file, rel);
}

Result<Result<StagedFile>> PayloadFiles::create(const std::string& rel, const std::string& path) {
  if (tooLong(rel))
    return fail(systemError("remove", path, ENAMETOOLONG));
  size_t relNameAt = 0;
  auto dirFd = openDirectory(rel, path, relNameAt);
  if (!dirFd)
    return fail(dirFd.error());
  if (!*dirFd)
    return Result<StagedFile>(fail(dirFd->error()));
  const size_t nameAt = nameInPath(rel, relNameAt, path);
  TRY(transaction_.prepare());
  replacesDirectory_ = false;
  // Most paths are new: the exclusive create succeeds and nothing needs a look.
  transaction_.willMake(rel);
  auto fresh = StagedFile::createInPlace(**dirFd, path, nameAt);
  if (fresh) {
    transaction_.madeEntry(rel);
    return Result<StagedFile>(std::move(*fresh));
  }
  if (fresh.error().code() != EEXIST)
    return Result<StagedFile>(fail(fresh.error()));
  auto directory = replaceable(**dirFd, rel.c_str() + relNameAt, path);
  if (!directory)
    return fail(directory.error());
  replacesDirectory_ = *directory;
  TempNames::Name name;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    names_.next(name);
    transaction_.willStage(rel, name.data());
    auto staged = StagedFile::createBeside(**dirFd, name, path, nameAt);
    if (staged || staged.error().code() != EEXIST)
      return staged;
  }
  return Result<StagedFile>(fail(systemError("open", path, EEXIST)));
}

Status PayloadFiles::place(StagedFile& file, const std::string& rel) {
  TRY(file.close());
  if (const char* temp = file.tempName())
    transaction_.staged(rel, temp, replacesDirectory_);
  return {};
}

}  // namespace jux
