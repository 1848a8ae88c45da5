#include "jux_utils/package_utils/root/transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "jux_utils/sys/fs.h"
#include "jux_utils/try.h"

namespace jux {

Transaction::~Transaction() {
  if (finished_)
    return;
  putBack();
  const bool putBackWhole =
      std::none_of(staged_.begin(), staged_.end(), [](const Staged& s) { return s.exchanged; });
  rollback();
  // A journal that began to commit stays only when the root could not be
  // put back as it was: the next run then finishes the undoing.
  if (journal_ && putBackWhole)
    (void)journal_->finish();
}

Transaction::Span Transaction::keep(std::string_view rel) {
  const Span span{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(rel.size())};
  arena_.append(rel);
  return span;
}

void Transaction::madeDirectory(std::string_view rel) {
  made_.push_back({keep(rel), true});
  if (journal_)
    journal_->madeDirectory(rel);
}

void Transaction::madeEntry(std::string_view rel) {
  made_.push_back({keep(rel), false});
  if (journal_)
    journal_->madeEntry(rel);
}

void Transaction::willStage(std::string_view rel, const char* tempName) {
  if (journal_)
    journal_->staged(rel, tempName);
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
// commit can be undone until finish(). Where nothing stands any more, or
// the file system cannot exchange, a plain rename puts the new one in place.
Status Transaction::putInPlace(Staged& staged, ParentDirectory& parent) {
  const std::string rel = relOf(staged.rel);
  size_t nameAt = 0;
  const int dirFd = parent.of(root_, rel, nameAt);
  if (dirFd < 0)
    return fail(root_.error("rename", rel, errno));
  const char* name = rel.c_str() + nameAt;
  if (journal_) {
    struct stat st {};
    if (::fstatat(dirFd, staged.temp.data(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(root_.error("rename", rel, errno));
    journal_->exchanging(rel, st.st_ino);
  }
  if (::renameat2(dirFd, staged.temp.data(), dirFd, name, RENAME_EXCHANGE) == 0) {
    staged.exchanged = true;
    return {};
  }
  if (errno != ENOENT && errno != EINVAL)
    return fail(root_.error("rename", rel, errno));
  if (staged.replacesDirectory && ::unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fail(root_.error("remove", rel, errno));
  if (::renameat(dirFd, staged.temp.data(), dirFd, name) != 0)
    return fail(root_.error("rename", rel, errno));
  return {};
}

// Exchanges back what the commit exchanged, last first, so each old entry
// is at its place again and each new one under its temporary name.
void Transaction::putBack() {
  ParentDirectory parent;
  for (auto it = staged_.rbegin(); it != staged_.rend(); ++it) {
    if (!it->exchanged)
      continue;
    const std::string rel = relOf(it->rel);
    size_t nameAt = 0;
    const int dirFd = parent.of(root_, rel, nameAt);
    if (dirFd >= 0 &&
        ::renameat2(dirFd, it->temp.data(), dirFd, rel.c_str() + nameAt, RENAME_EXCHANGE) == 0)
      it->exchanged = false;
  }
}

// The old entries the commit kept under temporary names. Their storage is
// freed off this thread (see BackgroundCloser).
void Transaction::removeOld() {
  ParentDirectory parent;
  BackgroundCloser closer;
  for (const Staged& staged : staged_) {
    if (!staged.exchanged)
      continue;
    const std::string rel = relOf(staged.rel);
    size_t nameAt = 0;
    const int dirFd = parent.of(root_, rel, nameAt);
    if (dirFd < 0)
      continue;
    struct stat st {};
    Fd held;
    if (::fstatat(dirFd, staged.temp.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        freesStorageWithLastName(st))
      held = Fd(::openat(dirFd, staged.temp.data(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (::unlinkat(dirFd, staged.temp.data(), 0) != 0 && errno == EISDIR)
      (void)::unlinkat(dirFd, staged.temp.data(), AT_REMOVEDIR);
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
  if (!journal_)
    return {};
  return journal_->commit(recordDev, recordIno, obsolete, durable);
}

void Transaction::complete() {
  removeOld();
  finished_ = true;
}

Status Transaction::commitUnrecorded() {
  TRY(commit());
  complete();
  return {};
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

// Failures are passed over: whatever cannot be removed stays, and the rest
// still goes.
void Transaction::rollback() {
  ParentDirectory parent;
  for (const Staged& staged : staged_) {
    const std::string rel = relOf(staged.rel);
    size_t nameAt = 0;
    const int dirFd = parent.of(root_, rel, nameAt);
    if (dirFd >= 0)
      (void)::unlinkat(dirFd, staged.temp.data(), 0);
  }
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    const std::string rel = relOf(it->rel);
    size_t nameAt = 0;
    const int dirFd = parent.of(root_, rel, nameAt);
    if (dirFd >= 0)
      (void)::unlinkat(dirFd, rel.c_str() + nameAt, it->directory ? AT_REMOVEDIR : 0);
    if (it->directory)
      parent.forget();
  }
}

}  // namespace jux
