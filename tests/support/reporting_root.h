#pragma once

#include "jux_utils/package_utils/root/root.h"
#include "jux_utils/progress.h"

namespace jux::test {

// The root, reporting to sink: for a fixture member that reads what the
// library reported.
inline Root withReport(Root root, ProgressSink& sink) {
  root.reportTo(sink);
  return root;
}

}  // namespace jux::test
