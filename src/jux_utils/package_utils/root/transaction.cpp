#include "jux_utils/package_utils/root/transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "jux_utils/package_utils/root/way_back.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/try.h"

namespace jux {

Transaction::~Transaction() {
  if (!finished_)
    (void)rollBack();
}

Transaction::Span Transaction::keep(std::string_view rel) {
  const Span span{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(rel.size())};
  arena_.append(rel);
  return span;
}

Status Transaction::intendToMake(const std::function<void(Journal&)>& nameEach) {
  TRY(prepare());
  journal_->tempNamesBeginWith(tempTag_);
  nameEach(*journal_);
  TRY(journal_->writable());
  return journal_->makeDurable();
}

void Transaction::madeDirectory(std::string_view rel) {
  if (journal_)
    journal_->madeDirectory(rel);
}

void Transaction::madeEntry(std::string_view rel) {
  if (journal_)
    journal_->madeEntry(rel);
}

void Transaction::willStage(std::string_view rel, const char* tempName) {
  if (journal_)
    journal_->staged(rel, tempName);
}

Status Transaction::willStageRecord(std::string_view stageRel, std::string_view fresh,
                                    std::string_view aside, std::string_view recordRel) {
  TRY(prepare());
  journal_->stagingRecord(stageRel, fresh, aside, recordRel);
  return {};
}

void Transaction::staged(std::string_view rel, const char* tempName, bool replacesDirectory) {
  Staged entry{keep(rel), {}, replacesDirectory};
  std::strncpy(entry.temp.data(), tempName, entry.temp.size() - 1);
  if (indexed_ && isExpectedLookup(rel))
    stagedIndex_[std::string(rel)] = staged_.size();
  staged_.push_back(entry);
}

void Transaction::expectLookupsOf(PathSet rels) {
  expectedLookups_ = std::move(rels);
  stagedIndex_.clear();
  indexed_ = false;
}

bool Transaction::isExpectedLookup(std::string_view rel) const {
  return !expectedLookups_ || expectedLookups_->contains(rel);
}

const char* Transaction::stagedNameOf(const std::string& rel) {
  if (!indexed_) {
    for (size_t i = 0; i < staged_.size(); ++i) {
      if (isExpectedLookup(viewOf(staged_[i].rel)))
        stagedIndex_[relOf(staged_[i].rel)] = i;
    }
    indexed_ = true;
  }
  auto found = stagedIndex_.find(rel);
  return found == stagedIndex_.end() ? nullptr : staged_[found->second].temp.data();
}

void Transaction::reached(int dirFd) {
  struct stat st {};
  if (::fstat(dirFd, &st) != 0 || devices_.contains(st.st_dev))
    return;
  // syncfs wants a descriptor opened for reading, not a bare path handle.
  devices_.emplace(st.st_dev, Fd(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

Status Transaction::syncReached() const {
  for (const auto& [device, dir] : devices_) {
    if (dir && ::syncfs(dir.get()) != 0)
      return fail(systemError("syncfs", root_.text()));
  }
  return {};
}

// Exchanged, the old entry stays whole under the temporary name, so the
// commit can be undone until finish(). Where the file system cannot
// exchange (EINVAL: NFS, CIFS, vfat and many FUSE file systems), the old
// entry is renamed to its aside name, which the journal already knows, and
// the new one then into place: a kill between the two leaves both versions
// under names the way back finds. Where nothing stands any more, a plain
// rename puts the new one in place.
Status Transaction::putInPlace(Staged& staged, ParentDirectory& parent) {
  const std::string rel = relOf(staged.rel);
  size_t nameAt = 0;
  const int dirFd = parent.of(root_, rel, nameAt);
  if (dirFd < 0)
    return fail(root_.error("rename", rel, errno));
  const char* name = rel.c_str() + nameAt;
  if (::renameat2(dirFd, staged.temp.data(), dirFd, name, RENAME_EXCHANGE) == 0) {
    staged.old = OldEntry::UnderTemp;
    return {};
  }
  if (errno == EINVAL || errno == ENOSYS) {
    const std::string aside = asideNameOf(staged.temp.data());
    if (::renameat(dirFd, name, dirFd, aside.c_str()) == 0)
      staged.old = OldEntry::Aside;
    else if (errno != ENOENT)
      return fail(root_.error("rename", rel, errno));
  } else if (errno != ENOENT) {
    return fail(root_.error("rename", rel, errno));
  }
  if (::renameat(dirFd, staged.temp.data(), dirFd, name) != 0)
    return fail(root_.error("rename", rel, errno));
  if (staged.old == OldEntry::AtPlace)
    staged.old = OldEntry::None;
  return {};
}

// The old entries the commit kept under temporary or aside names. Their
// storage is freed off this thread (see BackgroundCloser).
void Transaction::removeOld() {
  ParentDirectory parent;
  BackgroundCloser closer;
  std::string aside;
  for (const Staged& staged : staged_) {
    if (staged.old != OldEntry::UnderTemp && staged.old != OldEntry::Aside)
      continue;
    const std::string rel = relOf(staged.rel);
    size_t nameAt = 0;
    const int dirFd = parent.of(root_, rel, nameAt);
    if (dirFd < 0)
      continue;
    const char* old = staged.temp.data();
    if (staged.old == OldEntry::Aside) {
      aside = asideNameOf(old);
      old = aside.c_str();
    }
    struct stat st {};
    Fd held;
    if (::fstatat(dirFd, old, &st, AT_SYMLINK_NOFOLLOW) == 0 && freesStorageWithLastName(st))
      held = Fd(::openat(dirFd, old, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    const int first = staged.replacesDirectory ? AT_REMOVEDIR : 0;
    if (::unlinkat(dirFd, old, first) != 0 && (errno == EISDIR || errno == ENOTDIR))
      (void)::unlinkat(dirFd, old, first ^ AT_REMOVEDIR);
    closer.close(std::move(held));
  }
}

Status Transaction::beginJournal() {
  auto journal = Journal::begin(root_, package_);
  if (!journal)
    return fail(journal.error());
  journal_.emplace(std::move(*journal));
  return {};
}

Status Transaction::commitJournal(dev_t recordDev, ino_t recordIno,
                                  const std::vector<std::string>& obsolete, bool durable) {
  TRY(prepare());
  // The inode of each replacement, by which the way back tells which name
  // holds the new entry and which the old, whatever step a kill came in.
  std::vector<JournalExchange> exchanges;
  exchanges.reserve(staged_.size());
  ParentDirectory parent;
  for (const Staged& staged : staged_) {
    const std::string_view rel = viewOf(staged.rel);
    size_t nameAt = 0;
    const int dirFd = parent.of(root_, std::string(rel), nameAt);
    struct stat st {};
    if (dirFd < 0 || ::fstatat(dirFd, staged.temp.data(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(root_.error("rename", rel, errno));
    exchanges.push_back({rel, staged.temp.data(), st.st_ino});
  }
  return journal_->commit(recordDev, recordIno, exchanges, obsolete, durable);
}

void Transaction::complete() {
  removeOld();
  finished_ = true;
}

Status Transaction::commitUnrecorded() {
  TRY(commitJournal(0, 0, {}, false));
  TRY(commit());
  complete();
  auto finished = journal_->finish(true);
  journal_.reset();
  return finished;
}

Status Transaction::finish() {
  if (!finished_)
    complete();
  if (!journal_)
    return {};
  auto finished = journal_->finish();
  journal_.reset();
  return finished;
}

Status Transaction::commit() {
  ParentDirectory parent;
  for (Staged& staged : staged_) {
    TRY(putInPlace(staged, parent));
  }
  return {};
}

Status Transaction::rollBack() {
  finished_ = true;
  if (!journal_)
    return {};  // nothing was changed
  journal_->close();
  journal_.reset();
  auto read = readJournal(root_);
  if (!read)
    return fail(read.error());
  if (!*read)
    return {};
  TRY(takeBack(root_, **read));
  removeDatabaseLevels(root_, **read);
  return {};
}

}  // namespace jux
