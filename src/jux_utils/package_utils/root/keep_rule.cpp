/*
 * Words the notice for a kept file.
 */
#include "jux_utils/package_utils/root/keep_rule.h"

namespace jux {

void KeepRule::report(const Root& root, const std::string& path) {
  // Qualified because the member hides the namespace's report.
  jux::report(root, "Skipping File: ", path,
              "(File is configured to be kept during installs/updates)");
}

}  // namespace jux
