/*
 * Removes the packages named on the command line, one after another, from the root in the
 * settings. The root is locked before the database is built on it, and both serve the whole loop.
 * A name that is not installed marks the run as failed but later names are still tried, while a
 * removal error goes to fatal.
 */
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/fatal.h"
#include "cli/interruption.h"
#include "cli/pending_run.h"
#include "cli/prompt.h"
#include "cli/root_changes.h"
#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/install/remove.h"

namespace jux::cli {

namespace {

// Removes one named package, or says why not; false when the name is not an
// installed package. A package the user keeps is no failure.
bool removeOne(const std::string& name, const Settings& settings, Database& database) {
  auto pkgInfo = database.info(name, false);
  if (!pkgInfo) {
    std::printf("Package (%s) could not be found\n", name.c_str());
    return false;
  }
  showPackage(*pkgInfo);
  warnAboutOtherRoot(settings.rootDir);

  if (!settings.yesAll && !askDefaultNo("Do you wish to remove this package? [y\\N] ")) {
    std::printf("Skipping package (%s)...\n", pkgInfo->Name.c_str());
    return true;
  }
  auto removed = RemovePackage(name, database);
  // Must come before the general failure below, which would report a package already gone as not
  // removed.
  if (!removed && interrupted(removed.error())) {
    exitInterrupted(": package (" + pkgInfo->Name + ") was removed; its hook was ended");
  }
  if (!removed) {
    fatal("Could not remove package\nError: %s\n", removed.error().message().c_str());
  }
  std::printf("Package (%s) was successfully removed!\n", pkgInfo->Name.c_str());
  return true;
}

}  // namespace

int removeCommand(const Settings& settings) {
  requireSuperuser();
  const Root root = openRootToChange(settings.rootDir);
  Database database(root);
  finishInterruptedRun(database);
  // Tested after the lock and the finishing of an interrupted run, so a call without names still
  // does both.
  if (settings.subcommandArgs.empty()) {
    std::puts("No packages were given");
    return kExitSuccess;
  }
  RunStatus status;
  for (const std::string& name : settings.subcommandArgs) {
    // Looked at before each name, so an interruption noticed here starts no further removal.
    exitIfInterrupted();
    if (!removeOne(name, settings, database))
      status.failed();
  }
  return endOfRun(status.status());
}

}  // namespace jux::cli
