/*
 * Prints the progress line for a path left alone because configuration keeps it.
 */
#include "jux_utils/package_utils/keep_rule.h"

#include "jux_utils/progress.h"

namespace jux {

void KeepRule::report(const std::string& path) {
  progress("Skipping File: ", path, "(File is configured to be kept during installs/updates)");
}

}  // namespace jux
