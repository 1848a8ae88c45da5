/*
 * Keeps account of what a package change creates, so that it can be finished or undone as a whole.
 * New directories and entries go into made_, files written under temporary names into staged_, and
 * a journal, once begun, hears of both. commit() renames the staged files over their final names;
 * if it was never reached, the destructor calls rollback(). Since a journal only hears of what is
 * recorded after beginJournal(), that call belongs before the first entry.
 */
#include "jux_utils/package_utils/transaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "jux_utils/sys/fs.h"

namespace jux {

Transaction::~Transaction() {
  if (!committed_)
    rollback();
}

// Paths lie end to end in one string and are named by offset and length, which stay right when the
// string reallocates. With 10 bytes held, "usr/bin" becomes {10, 7}. Offsets have 32 bits, so the
// total must stay below 4 GiB.
Transaction::Span Transaction::keep(std::string_view rel) {
  const Span span{static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(rel.size())};
  arena_.append(rel);
  return span;
}

// The flag makes rollback remove this entry as a directory, which succeeds only once it is empty.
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

// Tells the journal alone. The name joins staged_ in staged(), and until then rollback does not
// know it.
void Transaction::willStage(std::string_view rel, const char* tempName) {
  if (journal_)
    journal_->staged(rel, tempName);
}

void Transaction::staged(std::string_view rel, const char* tempName, bool replacesDirectory) {
  Staged entry{keep(rel), {}, replacesDirectory};
  // Copying at most size - 1 bytes leaves the zeroed last byte as terminator, so a temporary name
  // must fit in that length.
  std::strncpy(entry.temp.data(), tempName, entry.temp.size() - 1);
  // The index is empty until the first lookup builds it; from then on each new entry is added, at
  // the position push_back is about to give it.
  if (!stagedIndex_.empty())
    stagedIndex_[std::string(rel)] = staged_.size();
  staged_.push_back(entry);
}

const char* Transaction::stagedNameOf(const std::string& rel) {
  if (staged_.empty())
    return nullptr;
  // A path staged twice resolves to its latest entry. The returned pointer leads into staged_, so
  // a later staged() call can invalidate it.
  if (stagedIndex_.empty()) {
    for (size_t i = 0; i < staged_.size(); ++i)
      stagedIndex_[relOf(staged_[i].rel)] = i;
  }
  auto found = stagedIndex_.find(rel);
  return found == stagedIndex_.end() ? nullptr : staged_[found->second].temp.data();
}

// One directory per device is enough, because syncfs flushes the whole file system its descriptor
// lies on.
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

// The old file's storage is freed off this thread, as when it is renamed
// over directly (see BackgroundCloser).
Status Transaction::putInPlace(const Staged& staged, ParentDirectory& parent,
                               BackgroundCloser& closer) {
  const std::string rel = relOf(staged.rel);
  size_t nameAt = 0;
  const int dirFd = parent.of(root_, rel, nameAt);
  if (dirFd < 0)
    return fail(root_.error("rename", rel, errno));
  const char* name = rel.c_str() + nameAt;
  struct stat st {};
  Fd held;
  // The old file must be opened before the rename, since afterwards the name leads to the new one.
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && freesStorageWithLastName(st))
    held = Fd(::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  // A rename cannot put a file over a directory, so the directory goes first; one already gone is
  // no error.
  if (staged.replacesDirectory && ::unlinkat(dirFd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fail(root_.error("remove", rel, errno));
  if (::renameat(dirFd, staged.temp.data(), dirFd, name) != 0)
    return fail(root_.error("rename", rel, errno));
  closer.close(std::move(held));
  return {};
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
  if (auto ready = prepare(); !ready)
    return ready;
  if (!journal_)
    return {};
  return journal_->commit(recordDev, recordIno, obsolete, durable);
}

// The journal is dropped even when finishing fails, so a second call does nothing and succeeds.
Status Transaction::finish() {
  if (!journal_)
    return {};
  auto finished = journal_->finish();
  journal_.reset();
  return finished;
}

Status Transaction::commit() {
  ParentDirectory parent;
  BackgroundCloser closer;
  for (const Staged& staged : staged_) {
    if (auto put = putInPlace(staged, parent, closer); !put) {
      committed_ = true;  // half committed: the journal goes forward from here
      return put;
    }
  }
  committed_ = true;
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
  // Last made goes first: with "usr" made before "usr/bin", the inner directory is removed while
  // the outer one can still become empty. Staged files are gone by now, so they no longer fill
  // these directories.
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
