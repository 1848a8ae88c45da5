#include "jux_utils/package_utils/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "jux_utils/package_utils/journal.h"
#include "jux_utils/package_utils/record_scratch.h"
#include "jux_utils/package_utils/remove.h"
#include "jux_utils/package_utils/sweep.h"
#include "jux_utils/package_utils/sweep_plan.h"
#include "jux_utils/progress.h"
#include "jux_utils/sys/fs.h"

namespace jux {

namespace {

bool isEntry(int dirFd, const char* name, struct stat& st) {
  return ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes what the run made and staged, last first; what cannot be removed
// (a directory someone filled since) stays.
// Whether an entry named only by a P line is one the run made: changed
// since the run began (the file system's clock may lag a tick behind), and
// what the run would have made by then.
bool madeByTheRun(const struct stat& st, const timespec& start) {
  constexpr long kClockSlackNs = 50'000'000;
  const long long changed = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
  const long long began = start.tv_sec * 1'000'000'000LL + start.tv_nsec - kClockSlackNs;
  if (changed < began)
    return false;
  return S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_size == 0);
}

void undo(const Root& root, const JournalRecord& record) {
  std::unordered_set<std::string> named;
  for (const JournalRecord::Entry& entry : record.entries) {
    if (entry.kind == 'D' || entry.kind == 'F' || entry.kind == 'S')
      named.insert(entry.rel);
  }
  ParentDirectory parent;
  for (auto it = record.entries.rbegin(); it != record.entries.rend(); ++it) {
    if (it->kind == 'X')
      continue;
    if (it->kind == 'P') {
      size_t nameAt = 0;
      const int dirFd = named.contains(it->rel) ? -1 : parent.of(root, it->rel, nameAt);
      struct stat st {};
      if (dirFd >= 0 && isEntry(dirFd, it->rel.c_str() + nameAt, st) &&
          madeByTheRun(st, record.start))
        (void)::unlinkat(dirFd, it->rel.c_str() + nameAt, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
      continue;
    }
    size_t nameAt = 0;
    const int dirFd = parent.of(root, it->rel, nameAt);
    if (dirFd < 0)
      continue;
    if (it->kind == 'S')
      (void)::unlinkat(dirFd, it->temp.c_str(), 0);
    else
      (void)::unlinkat(dirFd, it->rel.c_str() + nameAt, it->kind == 'D' ? AT_REMOVEDIR : 0);
    if (it->kind == 'D')
      parent.forget();
  }
}

// Which S entries of the journal were exchanged: the first of each place's
// replacements, in order, as many as it has X lines.
std::vector<bool> exchangedEntries(const JournalRecord& record) {
  std::unordered_map<std::string, int> exchanges;
  for (const JournalRecord::Entry& entry : record.entries) {
    if (entry.kind == 'X')
      ++exchanges[entry.rel];
  }
  std::vector<bool> exchanged(record.entries.size());
  for (size_t i = 0; i < record.entries.size(); ++i) {
    const JournalRecord::Entry& entry = record.entries[i];
    if (entry.kind == 'S' && exchanges[entry.rel] > 0) {
      --exchanges[entry.rel];
      exchanged[i] = true;
    }
  }
  return exchanged;
}

// The run had put everything in place: the old entries under temporary
// names go.
void removeOldEntries(const Root& root, const JournalRecord& record) {
  ParentDirectory parent;
  for (const JournalRecord::Entry& entry : record.entries) {
    if (entry.kind != 'S')
      continue;
    size_t nameAt = 0;
    const int dirFd = parent.of(root, entry.rel, nameAt);
    if (dirFd >= 0 && ::unlinkat(dirFd, entry.temp.c_str(), 0) != 0 && errno == EISDIR)
      (void)::unlinkat(dirFd, entry.temp.c_str(), AT_REMOVEDIR);
  }
}

// The run had begun to put its replacements in place: the old entries it
// exchanged go back to their places.
void putBackExchanged(const Root& root, const JournalRecord& record) {
  const std::vector<bool> exchanged = exchangedEntries(record);
  ParentDirectory parent;
  for (size_t i = record.entries.size(); i-- > 0;) {
    const JournalRecord::Entry& entry = record.entries[i];
    if (!exchanged[i])
      continue;
    size_t nameAt = 0;
    const int dirFd = parent.of(root, entry.rel, nameAt);
    struct stat st {};
    if (dirFd < 0 || !isEntry(dirFd, entry.temp.c_str(), st))
      continue;
    (void)::renameat2(dirFd, entry.temp.c_str(), dirFd, entry.rel.c_str() + nameAt,
                      RENAME_EXCHANGE);
  }
}

// The directories a record writer of the run may have staged in.
std::vector<std::string> stagingPlaces() {
  return {kDatabaseDir, kInstalledDir};
}

// Whether the package's record directory is the new one the run wrote.
bool recordInPlace(Database& database, const JournalRecord& record) {
  const int installedFd = database.installedDir();
  struct stat st {};
  return installedFd >= 0 && isEntry(installedFd, record.package.c_str(), st) &&
         st.st_dev == record.recordDev && st.st_ino == record.recordIno;
}

void clearScratch(const Root& root, pid_t pid) {
  for (const std::string& place : stagingPlaces()) {
    Fd stage(root.openRaw(place, O_PATH | O_DIRECTORY));
    if (!stage)
      continue;
    for (std::string_view prefix : {kFreshRecordPrefix, kAsideRecordPrefix}) {
      const std::string name = recordScratchName(prefix, pid);
      (void)removeTreeAt(stage.get(), name.c_str(), root.pathOf(place + "/" + name));
    }
  }
}

Status completeSweep(Database& database, const JournalRecord& record) {
  if (record.obsolete.empty())
    return {};
  auto plan = planSweep(record.obsolete, record.package, database, database.files(record.package));
  if (!plan)
    return fail(plan.error());
  return sweepPackageFiles(plan->files, database.root(), plan->kept);
}

Status completeRemoval(Database& database, const JournalRecord& record) {
  if (database.isInstalled(record.package)) {
    auto pkgInfo = database.info(record.package, false);
    if (pkgInfo) {
      if (auto removed = finishRemoval(record.package, *pkgInfo, database); !removed)
        return removed;
    }
  }
  progress("Completed the interrupted removal of package (", record.package, ")");
  return removeJournal(database.root());
}

}  // namespace

Status recoverInterruptedRun(Database& database) {
  const Root& root = database.root();
  auto read = readJournal(root);
  if (!read)
    return fail(read.error());
  if (!*read)
    return {};
  const JournalRecord& record = **read;
  if (record.removal)
    return completeRemoval(database, record);
  if (record.committing && recordInPlace(database, record)) {
    removeOldEntries(root, record);
    clearScratch(root, record.pid);
    // A sweep that fails is reported, and never done again.
    Status swept = completeSweep(database, record);
    progress("Completed the interrupted installation of package (", record.package, ")");
    auto removed = removeJournal(root);
    return swept ? removed : swept;
  }
  if (record.committing)
    putBackExchanged(root, record);
  undo(root, record);
  clearScratch(root, record.pid);
  if (!record.package.empty())
    progress("Rolled back the interrupted installation of package (", record.package, ")");
  return removeJournal(root);
}

}  // namespace jux
