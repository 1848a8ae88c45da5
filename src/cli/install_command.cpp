#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/fatal.h"
#include "cli/install_failure.h"
#include "cli/install_plan.h"
#include "cli/interruption.h"
#include "cli/pending_run.h"
#include "cli/prompt.h"
#include "cli/root_changes.h"
#include "cli/version_compare.h"
#include "jux_utils/general_utils.h"
#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/database/dependencies.h"
#include "jux_utils/package_utils/database/file_conflicts.h"
#include "jux_utils/package_utils/database/install_set.h"
#include "jux_utils/package_utils/format/archive.h"
#include "jux_utils/package_utils/install/install.h"
#include "jux_utils/package_utils/root/journal.h"

namespace jux::cli {

namespace {

// Why a package of the command was skipped, as the packages that depend
// on it say.
constexpr const char* kOtherArchitecture = "a different architecture";
constexpr const char* kMissingDependencies = "missing dependencies";
constexpr const char* kMissingMakeDependencies = "missing make dependencies";
constexpr const char* kFilesOfOthers = "files of other packages";
constexpr const char* kDeclined = "declined at the prompt";
constexpr const char* kInstallFailed = "its installation failed";

// Whether a failed installation left its journal behind: something it had
// changed could not be put back, and the next run finishes that before
// anything else is laid over it.
bool leftItsJournal(const Root& root) {
  auto journal = readJournal(root);
  return !journal || journal->has_value();
}

// The checks a package must pass unless -f is given; a failure prints its
// line and returns why the package is skipped.
std::string failedCheck(const InstallPlan& plan, size_t at, const std::string& verb,
                        Database& database) {
  const PackageInfo& pkg = plan.packages()[at].info;
  if (pkg.Arch != "any" && pkg.Arch != GetArch()) {
    std::printf("skipping... cannot %s a package with a different architecture\n", verb.c_str());
    return kOtherArchitecture;
  }
  if (auto missing = CheckDependencies(pkg, database); !missing.empty()) {
    for (std::string& name : missing)
      name = plan.describeMissing(name, at);
    std::printf("skipping... cannot %s package (%s) due to missing dependencies: %s\n",
                verb.c_str(), pkg.Name.c_str(), joinTexts(missing, ", ").c_str());
    return kMissingDependencies;
  }
  if (pkg.Type == "source") {
    if (auto missing = CheckMakeDependencies(pkg, "/"); !missing.empty()) {
      std::printf("skipping... cannot %s package (%s) due to missing make dependencies: %s\n",
                  verb.c_str(), pkg.Name.c_str(), joinTexts(missing, ", ").c_str());
      return kMissingMakeDependencies;
    }
  }
  return {};
}

// A conflict is found once the package is read in full (a source package's
// once it is built), and refuses it as a failed check does: nothing of it
// changed, and the run goes on.
void reportConflicts(const Error& conflict, const PackageInfo& pkg, const std::string& verb) {
  std::puts(conflict.message().c_str());
  std::printf(
      "skipping... cannot %s package (%s) over files of other packages: remove them first, or "
      "use -f to install over them\n",
      verb.c_str(), pkg.Name.c_str());
}

void offerSourceScript(const std::string& filename) {
  if (!askDefaultYes("Would you like to view the source.sh file of this package? [Y\\n] "))
    return;
  auto script = GetSourceScript(filename);
  // Once the user has asked to see the script, failing to read it ends the run instead of going on
  // to the install question.
  if (!script)
    fatal("Could not read source script\nError: %s\n", script.error().message().c_str());
  std::fwrite(script->data(), 1, script->size(), stdout);
  std::puts("");
  std::puts("-------EOF-------");
}

// Asks whether to go ahead, comparing with an installed copy when there is a
// readable one; a record that cannot be read counts as not installed.
bool confirmInstall(const PackageInfo& pkg, const std::string& verb, Database& database) {
  std::optional<PackageInfo> installed;
  if (database.isInstalled(pkg.Name))
    installed = database.info(pkg.Name, false);
  if (!installed)
    return askDefaultNo("Do you wish to " + verb + " this package? [y\\N] ");

  const std::string& from = installed->Version;
  const std::string& to = pkg.Version;
  // The file's version comes first, so a positive result means that the file is newer: 1.3 over an
  // installed 1.2 asks about an update. Swapping the arguments would swap the two questions.
  int order = compareVersions(to, from);
  if (order > 0) {
    std::printf("This file contains a newer version of this package (%s -> %s)\n", from.c_str(),
                to.c_str());
    return askDefaultNo("Do you wish to update this package? [y\\N] ");
  }
  if (order < 0) {
    std::printf("This file contains an older version of this package (%s -> %s)\n", from.c_str(),
                to.c_str());
    return askDefaultNo("Do you wish to downgrade this package? (Not recommended) [y\\N] ");
  }
  std::puts("This package is already installed on the system and is up to date");
  // The prefix joins the verb, giving "reinstall" or, for a source package, "rebuild".
  return askDefaultNo("Do you wish to re" + verb + " this package? [y\\N] ");
}

// With -f nothing stops a package laying its files over other packages'
// files: it is said which, once they are.
void reportFilesLaidOver(Database& database, const std::string& pkg) {
  auto shared = pathsSharedWithOthers(database, pkg);
  if (shared && !shared->empty())
    std::printf("Laid over files that other packages own:%s\n", shared->c_str());
}

// Installs the package at position at of the plan, or says why not and
// sets why it is skipped.
void installOne(InstallPlan& plan, size_t at, const Settings& settings, Database& database,
                InstallSet& set) {
  PlannedPackage& planned = plan.packages()[at];
  const std::string& filename = planned.filename;
  const PackageInfo* pkg = &planned.info;
  showPackage(*pkg);
  set.setSatisfied(plan.satisfiedFor(at));

  const bool isSource = pkg->Type == "source";
  const std::string verb = isSource ? "build" : "install";
  if (!settings.forceInstall) {
    planned.skipped = failedCheck(plan, at, verb, database);
    if (!planned.skipped.empty())
      return;
  }
  warnAboutOtherRoot(settings.rootDir);

  if (!settings.yesAll) {
    if (isSource)
      offerSourceScript(filename);
    if (!confirmInstall(*pkg, verb, database)) {
      std::printf("Skipping package (%s)...\n", pkg->Name.c_str());
      planned.skipped = kDeclined;
      return;
    }
  }

  const bool keptTempDir = isSource && settings.keepTempDir;
  auto installed = InstallPackage(filename, database, settings.forceInstall, settings.buildSource,
                                  settings.keepTempDir);
  if (!installed && interrupted(installed.error())) {
    if (installed.error().message().ends_with(kAfterInstalled))
      exitInterrupted(": package (" + pkg->Name + ") is installed; its post hook was ended");
    exitInterrupted(": package (" + pkg->Name + ") was not installed");
  }
  if (!installed && isFileConflict(installed.error())) {
    reportConflicts(installed.error(), *pkg, verb);
    planned.skipped = kFilesOfOthers;
    return;
  }
  if (!installed && leftItsJournal(database.root()))
    endFailedInstall(*pkg, installed.error());
  if (!installed) {
    // The run goes on: what depends on the package is skipped.
    if (!reportFailedInstall(*pkg, installed.error())) {
      planned.skipped = kInstallFailed;
      return;
    }
    set.recorded(database, pkg->Name);
    planned.failed = true;
    return;
  }
  set.recorded(database, pkg->Name);
  if (settings.forceInstall)
    reportFilesLaidOver(database, pkg->Name);
  std::printf("Package (%s) was successfully installed!\n", pkg->Name.c_str());
  if (keptTempDir)
    std::puts("** It is recommended you delete the temporary jux folder in /var/tmp **");
}

}  // namespace

int installCommand(const Settings& settings) {
  requireSuperuser();
  const Root root = openRootToChange(settings.rootDir);
  Database database(root);
  finishInterruptedRun(database);
  if (settings.subcommandArgs.empty()) {
    std::puts("No files were given to install");
    return kExitSuccess;
  }
  InstallPlan plan = InstallPlan::read(settings.subcommandArgs);
  InstallSet set;
  database.useInstallSet(&set);
  if (plan.packages().size() > 1)
    readSetAhead(plan, database, set);
  if (plan.reordered())
    std::printf("Installing in dependency order: %s\n", plan.orderText().c_str());
  RunStatus status;
  for (size_t at = 0; at < plan.packages().size(); ++at) {
    exitIfInterrupted();
    installOne(plan, at, settings, database, set);
    // A package the user declines is no failure of the run, but what
    // depends on it is skipped as well.
    const PlannedPackage& handled = plan.packages()[at];
    if (handled.failed)
      status.failed();
    if (!handled.skipped.empty()) {
      set.dropped(handled.info.Name);
      if (handled.skipped != kDeclined)
        status.failed();
    }
  }
  return endOfRun(status.status());
}

}  // namespace jux::cli
