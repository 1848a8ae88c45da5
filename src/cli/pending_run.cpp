#include "cli/pending_run.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "cli/fatal.h"
#include "cli/interruption.h"
#include "cli/quote.h"
#include "jux_utils/package_utils/install/pending_run.h"
#include "jux_utils/package_utils/install/recovery.h"
#include "jux_utils/package_utils/root/payload_names.h"

namespace jux::cli {

namespace {

// The root as the user can type it back: quoted only when the shell would
// split or expand it, or a terminal take part of it for a command.
std::string rootArgument(std::string_view rootDir) {
  constexpr std::string_view plain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:@%";
  if (!rootDir.empty() && rootDir.find_first_not_of(plain) == std::string_view::npos)
    return std::string(rootDir);
  return quoteText(rootDir);
}

}  // namespace

void finishInterruptedRun(Database& database) {
  auto recovered = recoverInterruptedRun(database);
  if (!recovered && interrupted(recovered.error()))
    exitInterrupted();
  if (!recovered) {
    fatal("Could not finish the interrupted run\nError: %s\n", recovered.error().message().c_str());
  }
  std::fflush(stdout);
}

void tellAboutInterruptedRun(const Root& root) {
  const auto pending = pendingInterruptedRun(root);
  if (!pending)
    return;
  std::string what = "an interrupted run";
  if (!pending->package.empty()) {
    what = std::string("the interrupted ") + (pending->removal ? "removal" : "installation") +
           " of package (" + printableName(pending->package) + ")";
  }
  const std::string command =
      root.text() == "/" ? "jux install" : "jux install -R " + rootArgument(root.text());
  const std::string line = "Warning: " + what + " in " + rootArgument(root.text()) +
                           " is pending; the superuser finishes it with: " + command + "\n";
  std::fflush(stdout);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace jux::cli
