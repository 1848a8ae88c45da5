#pragma once

namespace jux {

// Ends every child this process has: asked first with SIGTERM, then killed.
// Called where no child of the process's own may still run, after a hook
// or build ended: this process is the subreaper of what they started, so
// whatever they left running, in their process group or out of it (a
// daemon that called setsid), has become its child by then, or is a
// descendant of one, and becomes its child as that one ends.
void endLeftoverChildren();

}  // namespace jux
