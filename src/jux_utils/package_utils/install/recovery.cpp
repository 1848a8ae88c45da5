#include "jux_utils/package_utils/install/recovery.h"

#include "jux_utils/package_utils/database/record_scratch.h"
#include "jux_utils/package_utils/database/sweep_plan.h"
#include "jux_utils/package_utils/install/remove.h"
#include "jux_utils/package_utils/root/database_paths.h"
#include "jux_utils/package_utils/root/journal.h"
#include "jux_utils/package_utils/root/sweep.h"
#include "jux_utils/package_utils/root/way_back.h"
#include "jux_utils/progress.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/try.h"

namespace jux {

namespace {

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

// A journal of an earlier version names no record stage: its writer's
// scratch names, by its pid, in whichever place holds them.
void fillLegacyRecordStage(const Root& root, JournalRecord& record) {
  if (!record.recordRel.empty() || record.package.empty() || record.removal)
    return;
  record.recordRel = std::string(kInstalledDir) + "/" + record.package;
  record.recordFresh = recordScratchName(kFreshRecordPrefix, record.pid);
  record.recordAside = recordScratchName(kAsideRecordPrefix, record.pid);
  record.recordStage = kDatabaseDir;
  for (const char* stage : {kDatabaseDir, kInstalledDir}) {
    for (const std::string* name : {&record.recordFresh, &record.recordAside}) {
      if (root.exists(std::string(stage) + "/" + *name)) {
        record.recordStage = stage;
        return;
      }
    }
  }
}

}  // namespace

Status recoverInterruptedRun(Database& database) {
  const Root& root = database.root();
  auto read = readJournal(root);
  if (!read)
    return fail(read.error());
  if (!*read)
    return {};
  JournalRecord& record = **read;
  fillLegacyRecordStage(root, record);
  if (record.removal)
    return completeRemoval(database, record);
  if (recordInPlace(root, record)) {
    removeReplaced(root, record);
    // A sweep that fails is reported, and never done again.
    Status swept = completeSweep(database, record);
    report(database.root(), "Completed the interrupted installation of package (", record.package,
           ")");
    auto removed = removeJournal(root);
    return swept ? removed : swept;
  }
  // What cannot be put back stays, with the journal: this run fails, and the
  // next one tries again.
  TRY(takeBack(root, record));
  if (!record.package.empty())
    report(database.root(), "Rolled back the interrupted installation of package (", record.package,
           ")");
  return {};
}

}  // namespace jux
