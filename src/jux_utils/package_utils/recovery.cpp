#include "jux_utils/package_utils/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "jux_utils/package_utils/journal.h"
#include "jux_utils/package_utils/record_scratch.h"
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
void undo(const Root& root, const JournalRecord& record) {
  ParentDirectory parent;
  for (auto it = record.entries.rbegin(); it != record.entries.rend(); ++it) {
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

// Renames what is still staged over its place.
Status completeRenames(const Root& root, const JournalRecord& record) {
  ParentDirectory parent;
  for (const JournalRecord::Entry& entry : record.entries) {
    if (entry.kind != 'S')
      continue;
    size_t nameAt = 0;
    const int dirFd = parent.of(root, entry.rel, nameAt);
    struct stat st {};
    if (dirFd < 0 || !isEntry(dirFd, entry.temp.c_str(), st))
      continue;  // put in place already
    const char* name = entry.rel.c_str() + nameAt;
    struct stat old {};
    if (isEntry(dirFd, name, old) && S_ISDIR(old.st_mode))
      (void)::unlinkat(dirFd, name, AT_REMOVEDIR);
    if (::renameat(dirFd, entry.temp.c_str(), dirFd, name) != 0)
      return fail(root.error("rename", entry.rel, errno));
  }
  return {};
}

// The directories a record writer of the run may have staged in.
std::vector<std::string> stagingPlaces() {
  return {kDatabaseDir, kInstalledDir};
}

// Puts the run's new record in place unless the record directory already is
// it, then clears the run's scratch directories.
Status completeRecord(Database& database, const JournalRecord& record) {
  const Root& root = database.root();
  const int installedFd = database.installedDir();
  if (installedFd < 0)
    return fail(root.error("open", kInstalledDir, errno));
  const std::string fresh = recordScratchName(kFreshRecordPrefix, record.pid);
  struct stat st {};
  const bool inPlace = isEntry(installedFd, record.package.c_str(), st) &&
                       st.st_dev == record.recordDev && st.st_ino == record.recordIno;
  for (const std::string& place : stagingPlaces()) {
    Fd stage(root.openRaw(place, O_PATH | O_DIRECTORY));
    if (!stage || !isEntry(stage.get(), fresh.c_str(), st))
      continue;
    if (inPlace || st.st_dev != record.recordDev || st.st_ino != record.recordIno)
      continue;
    if (::renameat2(stage.get(), fresh.c_str(), installedFd, record.package.c_str(),
                    RENAME_EXCHANGE) != 0 &&
        ::renameat(stage.get(), fresh.c_str(), installedFd, record.package.c_str()) != 0)
      return fail(root.error("rename", place + "/" + fresh, errno));
  }
  return {};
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

}  // namespace

Status recoverInterruptedRun(Database& database) {
  const Root& root = database.root();
  auto read = readJournal(root);
  if (!read)
    return fail(read.error());
  if (!*read)
    return {};
  const JournalRecord& record = **read;
  if (!record.committing) {
    undo(root, record);
    clearScratch(root, record.pid);
    if (!record.package.empty())
      progress("Rolled back the interrupted installation of package (", record.package, ")");
    return removeJournal(root);
  }
  if (auto renamed = completeRenames(root, record); !renamed)
    return renamed;
  if (auto placed = completeRecord(database, record); !placed)
    return placed;
  clearScratch(root, record.pid);
  if (auto swept = completeSweep(database, record); !swept)
    return swept;
  progress("Completed the interrupted installation of package (", record.package, ")");
  return removeJournal(root);
}

}  // namespace jux
