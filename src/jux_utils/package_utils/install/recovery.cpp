#include "jux_utils/package_utils/install/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>

#include <cerrno>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "jux_utils/package_utils/database/record_scratch.h"
#include "jux_utils/package_utils/database/sweep_plan.h"
#include "jux_utils/package_utils/install/remove.h"
#include "jux_utils/package_utils/root/journal.h"
#include "jux_utils/package_utils/root/sweep.h"
#include "jux_utils/progress.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/try.h"

namespace jux {

namespace {

bool isEntry(int dirFd, const char* name, struct stat& st) {
  return ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes what the run made and staged, last first; what cannot be removed
// (a directory someone filled since) stays.
// Whether an entry named only by a P line is one the run made: changed
// since the journal was made, by the same clock, and what the run makes in
// that call (an empty directory, or an empty file only its owner may read).
// A link is one when its target has the hash the Q line names.
bool changedSince(const struct stat& st, const timespec& start) {
  return st.st_ctim.tv_sec > start.tv_sec ||
         (st.st_ctim.tv_sec == start.tv_sec && st.st_ctim.tv_nsec >= start.tv_nsec);
}

bool madeByTheRun(const struct stat& st, const timespec& start) {
  if (!changedSince(st, start))
    return false;
  return S_ISDIR(st.st_mode) ||
         (S_ISREG(st.st_mode) && st.st_size == 0 && (st.st_mode & 07777) == 0600);
}

bool isTheLinkMade(int dirFd, const char* name, const struct stat& st, const std::string& hash,
                   const timespec& start) {
  if (!S_ISLNK(st.st_mode) || !changedSince(st, start))
    return false;
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(dirFd, name, target, sizeof target);
  return n >= 0 &&
         std::to_string(linkTargetHash(std::string_view(target, static_cast<size_t>(n)))) == hash;
}

void undo(const Root& root, const JournalRecord& record) {
  std::unordered_set<std::string> named;
  for (const JournalRecord::Entry& entry : record.entries) {
    if (entry.kind == 'D' || entry.kind == 'F' || entry.kind == 'S')
      named.insert(entry.rel);
  }
  ParentDirectory parent;
  for (auto it = record.entries.rbegin(); it != record.entries.rend(); ++it) {
    if (it->kind == 'Y')
      continue;
    if (it->kind == 'P' || it->kind == 'Q' || it->kind == 'H') {
      size_t nameAt = 0;
      const int dirFd = named.contains(it->rel) ? -1 : parent.of(root, it->rel, nameAt);
      const char* name = it->rel.c_str() + nameAt;
      struct stat st {};
      if (dirFd < 0 || !isEntry(dirFd, name, st))
        continue;
      const bool ours = it->kind == 'P' ? madeByTheRun(st, record.start)
                        : it->kind == 'Q'
                            ? isTheLinkMade(dirFd, name, st, it->temp, record.start)
                            : S_ISREG(st.st_mode) && std::to_string(st.st_ino) == it->temp &&
                                  changedSince(st, record.start);
      if (ours)
        (void)::unlinkat(dirFd, name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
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

// The temporary name of each Y entry's replacement: the k-th Y line of a
// place goes with its k-th S line.
std::vector<std::string> tempsOfExchanges(const JournalRecord& record) {
  std::unordered_map<std::string, std::vector<const std::string*>> temps;
  for (const JournalRecord::Entry& entry : record.entries) {
    if (entry.kind == 'S')
      temps[entry.rel].push_back(&entry.temp);
  }
  std::unordered_map<std::string, size_t> used;
  std::vector<std::string> result(record.entries.size());
  for (size_t i = 0; i < record.entries.size(); ++i) {
    const JournalRecord::Entry& entry = record.entries[i];
    if (entry.kind != 'Y')
      continue;
    const auto& list = temps[entry.rel];
    if (size_t& k = used[entry.rel]; k < list.size())
      result[i] = *list[k++];
  }
  return result;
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

// The run had begun to put its replacements in place: each place that holds
// the new entry its Y line names gets the old one back.
void putBackExchanged(const Root& root, const JournalRecord& record) {
  const std::vector<std::string> temps = tempsOfExchanges(record);
  ParentDirectory parent;
  for (size_t i = record.entries.size(); i-- > 0;) {
    const JournalRecord::Entry& entry = record.entries[i];
    ino_t inode = 0;
    if (entry.kind != 'Y' || temps[i].empty() ||
        std::from_chars(entry.temp.data(), entry.temp.data() + entry.temp.size(), inode).ec !=
            std::errc())
      continue;
    size_t nameAt = 0;
    const int dirFd = parent.of(root, entry.rel, nameAt);
    struct stat st {};
    if (dirFd < 0 || !isEntry(dirFd, entry.rel.c_str() + nameAt, st) || st.st_ino != inode)
      continue;
    (void)::renameat2(dirFd, temps[i].c_str(), dirFd, entry.rel.c_str() + nameAt, RENAME_EXCHANGE);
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
  TRY(completeInterruptedRemoval(database, record));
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
    report(database.root(), "Completed the interrupted installation of package (", record.package,
           ")");
    auto removed = removeJournal(root);
    return swept ? removed : swept;
  }
  if (record.committing)
    putBackExchanged(root, record);
  undo(root, record);
  clearScratch(root, record.pid);
  if (!record.package.empty())
    report(database.root(), "Rolled back the interrupted installation of package (", record.package,
           ")");
  return removeJournal(root);
}

}  // namespace jux
