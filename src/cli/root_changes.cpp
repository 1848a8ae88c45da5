#include "cli/root_changes.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cli/fatal.h"
#include "cli/interruption.h"
#include "cli/package_display.h"

namespace jux::cli {

// The real user counts, not the effective one: a set-user-id copy of the
// program must not change a root for anyone. A refusal changed nothing, so
// the exit status says so.
void requireSuperuser() {
  if (::getuid() == 0)
    return;
  std::puts("This subcommand needs to be run with superuser permissions");
  std::fflush(stdout);
  std::exit(1);
}

// A second install or remove of the same root waits instead of interleaving
// its changes with ours.
Root openRootToChange(const std::string& rootDir) {
  watchInterruptions();
  Root root = Root::open(rootDir);
  root.watch(stopRequest());
  auto locked = root.lock([&](pid_t holder) {
    std::fputs(rootLockWaitNotice(root.text(), holder).c_str(), stderr);
    std::fflush(stderr);
  });
  if (!locked && interrupted(locked.error()))
    exitInterrupted();
  if (!locked)
    fatal("Could not lock root directory\nError: %s\n", locked.error().message().c_str());
  return root;
}

void showPackage(const PackageInfo& pkgInfo) {
  const std::string shown = packageDisplay(pkgInfo) + kDisplayClosingLine;
  std::fwrite(shown.data(), 1, shown.size(), stdout);
}

// The test is on the text as given, so a root written "//" is warned about.
void warnAboutOtherRoot(const std::string& rootDir) {
  if (rootDir != "/")
    std::printf("Warning: Operating in %s\n", rootDir.c_str());
}

}  // namespace jux::cli
