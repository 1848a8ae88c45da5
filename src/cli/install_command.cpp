#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/exit_status.h"
#include "cli/fatal.h"
#include "cli/install_failure.h"
#include "cli/interruption.h"
#include "cli/pending_run.h"
#include "cli/prompt.h"
#include "cli/root_changes.h"
#include "cli/version_compare.h"
#include "jux_utils/general_utils.h"
#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/database/dependencies.h"
#include "jux_utils/package_utils/database/file_conflicts.h"
#include "jux_utils/package_utils/format/archive.h"
#include "jux_utils/package_utils/install/install.h"

namespace jux::cli {

namespace {

// The checks a package must pass unless -f is given; a failure prints its
// line and the package is skipped.
bool passesChecks(const PackageInfo& pkg, const std::string& verb, Database& database) {
  if (pkg.Arch != "any" && pkg.Arch != GetArch()) {
    std::printf("skipping... cannot %s a package with a different architecture\n", verb.c_str());
    return false;
  }
  if (auto missing = CheckDependencies(pkg, database); !missing.empty()) {
    std::printf("skipping... cannot %s package (%s) due to missing dependencies: %s\n",
                verb.c_str(), pkg.Name.c_str(), joinTexts(missing, ", ").c_str());
    return false;
  }
  if (pkg.Type == "source") {
    if (auto missing = CheckMakeDependencies(pkg, "/"); !missing.empty()) {
      std::printf("skipping... cannot %s package (%s) due to missing make dependencies: %s\n",
                  verb.c_str(), pkg.Name.c_str(), joinTexts(missing, ", ").c_str());
      return false;
    }
  }
  return true;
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
  return askDefaultNo("Do you wish to re" + verb + " this package? [y\\N] ");
}

// Installs one package file, or says why not; false when a check refused
// it. A package the user declines is no failure.
bool installOne(const std::string& filename, const Settings& settings, Database& database) {
  auto pkg = ReadPackage(filename);
  if (!pkg)
    fatal("Could not read package\nError: %s\n", pkg.error().message().c_str());
  showPackage(*pkg);

  const bool isSource = pkg->Type == "source";
  const std::string verb = isSource ? "build" : "install";
  if (!settings.forceInstall && !passesChecks(*pkg, verb, database))
    return false;
  warnAboutOtherRoot(settings.rootDir);

  if (!settings.yesAll) {
    if (isSource)
      offerSourceScript(filename);
    if (!confirmInstall(*pkg, verb, database)) {
      std::printf("Skipping package (%s)...\n", pkg->Name.c_str());
      return true;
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
    return false;
  }
  if (!installed)
    endFailedInstall(*pkg, installed.error(), keptTempDir);
  std::printf("Package (%s) was successfully installed!\n", pkg->Name.c_str());
  if (keptTempDir)
    std::puts("** It is recommended you delete the temporary jux folder in /var/tmp **");
  return true;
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
  RunStatus status;
  for (const std::string& filename : settings.subcommandArgs) {
    exitIfInterrupted();
    if (!installOne(filename, settings, database))
      status.failed();
  }
  return status.status();
}

}  // namespace jux::cli
