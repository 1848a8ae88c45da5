#pragma once

#include <optional>
#include <string>

#include "jux_utils/package_utils/root/root.h"

namespace jux {

// A run that was killed midway and left its journal in the root: the next
// install or remove of the root finishes it.
struct PendingRun {
  std::string package;  // empty when the journal does not tell
  bool removal = false;
};

// The interrupted run the root holds, if any. A journal whose run is still
// going (it holds the root's lock) is no interrupted run. Only reads: a
// query, which never locks, tells the user from this.
std::optional<PendingRun> pendingInterruptedRun(const Root& root);

}  // namespace jux
