#include "jux_utils/package_utils/database/record_writer.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "jux_utils/package_utils/database/record_scratch.h"
#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"
#include "jux_utils/try.h"

namespace jux {

// A directory the writer works in: its descriptor and its message path.
struct Place {
  int fd;
  std::string path;

  std::string pathOf(std::string_view name) const { return joinPath(path, name); }
};

namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0666;

Status syncDirectory(int dirFd, const char* name, const std::string& path) {
  Fd dir(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir)
    return fail(systemError("open", path));
  if (::fsync(dir.get()) != 0)
    return fail(systemError("fsync", path));
  return {};
}

// Creates the file and writes the text. Nothing is synced here: on the
// running system the install's syncfs of the database's file system makes
// the record durable before the journal names it, and other roots are never
// synced (their owner syncs once, at the end, as for their payload).
Status writeRecordFile(const Place& dir, const char* name, std::string_view content) {
  const std::string path = dir.pathOf(name);
  Fd fd(::openat(dir.fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!fd)
    return fail(systemError("open", path));
  TRY(writeAll(fd.get(), content, path));
  if (fd.close() != 0)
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

Status writeRecordFiles(const Place& stage, const std::string& name, const PackageRecord& record) {
  const std::string path = stage.pathOf(name);
  if (::mkdirat(stage.fd, name.c_str(), kDirMode) != 0)
    return fail(systemError("mkdir", path));
  Fd dirFd(::openat(stage.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd)
    return fail(systemError("open", path));
  const Place dir{dirFd.get(), path};
  TRY(writeRecordFile(dir, "files", joinLines(record.files)));
  TRY(writeRecordFile(dir, "info", record.info));
  if (record.postRemove) {
    TRY(writeRecordFile(dir, "post_remove.sh", *record.postRemove));
  }
  return {};
}

}  // namespace

// A scratch directory of the writer, by name. It removes nothing on its
// own: the transaction's way back knows it from the journal.
class ScratchDir {
 public:
  ScratchDir(const Place& stage, std::string name) : stage_(stage), name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  std::string path() const { return stage_.pathOf(name_); }
  Status clear() { return removeTreeAt(stage_.fd, name_.c_str(), path()); }

 private:
  Place stage_;
  std::string name_;
};

namespace {

// Puts the new record in place of the old one. Where the file system cannot
// exchange two names atomically, the old record is first moved to the aside
// name the journal knows; for a moment the package then has no record, but
// neither version is ever lost, and the way back puts the old one back.
Status swapIntoPlace(const Place& stage, const ScratchDir& fresh, const Place& installed,
                     const std::string& name, const ScratchDir& aside) {
  const std::string pkgDir = installed.pathOf(name);
  if (::renameat2(stage.fd, fresh.name().c_str(), installed.fd, name.c_str(), RENAME_EXCHANGE) ==
      0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS)
    return fail(systemError("rename", fresh.path() + " " + pkgDir));
  if (::renameat(installed.fd, name.c_str(), stage.fd, aside.name().c_str()) != 0)
    return fail(systemError("rename", pkgDir + " " + aside.path()));
  if (::renameat(stage.fd, fresh.name().c_str(), installed.fd, name.c_str()) != 0)
    return fail(systemError("rename", fresh.path() + " " + pkgDir));
  return {};
}

// The mount a directory belongs to; two directories of one file system
// seen through different bind mounts cannot be renamed between either.
std::optional<uint64_t> mountOf(int fd) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &st) != 0 || !(st.stx_mask & STATX_MNT_ID))
    return std::nullopt;
  return st.stx_mnt_id;
}

// Beside installed/, where no scratch name can be taken for a package,
// unless installed/ is a mount of its own: then inside it, where the
// listing passes the scratch names over.
Result<Fd> openStage(const Root& root, int installedFd) {
  Fd database(root.openRaw(kDatabaseDir, O_PATH | O_DIRECTORY));
  if (!database)
    return fail(root.error("open", kDatabaseDir, errno));
  const auto outer = mountOf(database.get());
  const auto inner = mountOf(installedFd);
  if (outer && inner && *outer != *inner)
    return Fd(::openat(installedFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  return database;
}

}  // namespace

StagedRecord::StagedRecord(Fd stageFd, std::string stagePath, int installedFd,
                           std::string installedPath, std::string name)
    : stageFd_(std::move(stageFd)),
      stage_(std::make_unique<Place>(Place{stageFd_.get(), std::move(stagePath)})),
      installed_(std::make_unique<Place>(Place{installedFd, std::move(installedPath)})),
      name_(std::move(name)),
      fresh_(
          std::make_unique<ScratchDir>(*stage_, recordScratchName(kFreshRecordPrefix, ::getpid()))),
      aside_(std::make_unique<ScratchDir>(*stage_,
                                          recordScratchName(kAsideRecordPrefix, ::getpid()))) {}

StagedRecord::StagedRecord(StagedRecord&&) noexcept = default;

StagedRecord::~StagedRecord() = default;

Result<StagedRecord> StagedRecord::write(Database& database, const std::string& name,
                                         const PackageRecord& record, Transaction& transaction) {
  if (!isValidRecordName(name))
    return fail("invalid package name: " + name);
  const Root& root = database.root();
  TRY(root.makeDirectories(kInstalledDir, kDirMode));
  const int installedFd = database.installedDir();
  if (installedFd < 0)
    return fail(root.error("open", kInstalledDir, errno));
  auto stageFd = openStage(root, installedFd);
  if (!stageFd)
    return fail(stageFd.error());
  const bool inside = [&] {
    struct stat a {
    }, b{};
    return ::fstat(stageFd->get(), &a) == 0 && ::fstat(installedFd, &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }();
  const char* stageRel = inside ? kInstalledDir : kDatabaseDir;
  StagedRecord staged(std::move(*stageFd), root.pathOf(stageRel), installedFd,
                      database.installedPath(), name);
  TRY(transaction.willStageRecord(stageRel, staged.fresh_->name(), staged.aside_->name(),
                                  std::string(kInstalledDir) + "/" + name));
  // A scratch of this pid that no journal names is a new record a run lost
  // to a power cut before its journal was on disk: nothing was exchanged
  // with it yet. (An aside name is only ever made with its journal durable,
  // and is never cleared here.)
  TRY(staged.fresh_->clear());
  TRY(writeRecordFiles(*staged.stage_, staged.fresh_->name(), record));
  struct stat st {};
  if (::fstatat(staged.stageFd_.get(), staged.fresh_->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) !=
      0)
    return fail(systemError("lstat", staged.fresh_->path()));
  staged.device_ = st.st_dev;
  staged.inode_ = st.st_ino;
  staged.live_ = root.isLive();
  return staged;
}

Status StagedRecord::putInPlace() {
  const Place& stage = *stage_;
  const Place& installed = *installed_;
  struct stat existing {};
  const bool replacing =
      ::fstatat(installed.fd, name_.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  if (replacing) {
    // The old record ends up under a scratch name, removed once the run is
    // complete.
    TRY(swapIntoPlace(stage, *fresh_, installed, name_, *aside_));
  } else if (errno != ENOENT) {
    return fail(systemError("lstat", installed.pathOf(name_)));
  } else if (::renameat(stage.fd, fresh_->name().c_str(), installed.fd, name_.c_str()) != 0) {
    return fail(systemError("rename", fresh_->path() + " " + installed.pathOf(name_)));
  }
  // Not known to be on disk, the exchange fails the run: its way back puts
  // the old record back, so that record and files stay in agreement.
  if (live_)
    TRY(syncDirectory(installed.fd, ".", installed.path));
  return {};
}

void StagedRecord::removeReplaced() {
  (void)fresh_->clear();
  (void)aside_->clear();
}

Status StagedRecord::sync() const {
  if (!live_)
    return {};
  Fd dir(::openat(stageFd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::syncfs(dir.get()) != 0)
    return fail(systemError("syncfs", stage_->path));
  return {};
}

Status writePackageRecord(Database& database, const std::string& name,
                          const PackageRecord& record) {
  const Root& root = database.root();
  Transaction transaction(root, name);
  auto staged = StagedRecord::write(database, name, record, transaction);
  if (!staged)
    return fail(staged.error());
  TRY(staged->sync());
  TRY(transaction.commitJournal(staged->device(), staged->inode(), {}, root.isLive()));
  TRY(staged->putInPlace());
  transaction.complete();
  staged->removeReplaced();
  return transaction.finish();
}

Status writePackageRecord(const std::string& rootDir, const std::string& name,
                          const PackageRecord& record) {
  const Root root = Root::open(rootDir);
  Database database(root);
  return writePackageRecord(database, name, record);
}

}  // namespace jux
