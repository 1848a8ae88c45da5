#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/commands.h"
#include "cli/fatal.h"
#include "cli/package_display.h"
#include "cli/prompt.h"
#include "jux_utils/package_utils/database.h"
#include "jux_utils/package_utils/remove.h"
#include "jux_utils/package_utils/root_lock.h"

namespace jux::cli {

namespace {

// The real user counts, not the effective one: a set-user-id copy of the
// program must not remove packages for anyone. A refusal removed nothing, so
// the exit status says so.
void requireSuperuser() {
  if (::getuid() == 0)
    return;
  std::puts("This subcommand needs to be run with superuser permissions");
  std::fflush(stdout);
  std::exit(1);
}

// Holds the root for the whole run, so that a second install or remove of
// the same root waits instead of interleaving its changes with ours.
RootLock lockRoot(const std::string& rootDir) {
  auto lock = RootLock::acquire(rootDir, [&](pid_t holder) {
    std::fputs(rootLockWaitNotice(rootDir, holder).c_str(), stderr);
    std::fflush(stderr);
  });
  if (!lock)
    fatal("Could not lock root directory\nError: %s\n", lock.error().message().c_str());
  return std::move(*lock);
}

void removeOne(const std::string& name, const Settings& settings) {
  auto pkgInfo = GetPackageInfo(name, settings.rootDir, false);
  if (!pkgInfo) {
    std::printf("Package (%s) could not be found\n", name.c_str());
    return;
  }
  const std::string shown = packageDisplay(*pkgInfo);
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fputs(kDisplayClosingLine, stdout);
  if (settings.rootDir != "/")
    std::printf("Warning: Operating in %s\n", settings.rootDir.c_str());

  if (!settings.yesAll && !askDefaultNo("Do you wish to remove this package? [y\\N] ")) {
    std::printf("Skipping package (%s)...\n", pkgInfo->Name.c_str());
    return;
  }
  if (auto removed = RemovePackage(name, settings.rootDir); !removed) {
    fatal("Could not remove package\nError: %s\n", removed.error().message().c_str());
  }
  std::printf("Package (%s) was successfully removed!\n", pkgInfo->Name.c_str());
}

}  // namespace

void removeCommand(const Settings& settings) {
  requireSuperuser();
  if (settings.subcommandArgs.empty()) {
    std::puts("No packages were given");
    return;
  }
  const RootLock lock = lockRoot(settings.rootDir);
  for (const std::string& name : settings.subcommandArgs)
    removeOne(name, settings);
}

}  // namespace jux::cli
