#pragma once

namespace jux {

// Ends every child this process has: asked first with SIGTERM, then killed.
// Called where no child of the process's own may still run, after a hook
// or build ended: this process is the subreaper of what they started, so
// whatever they left running, in their process group or out of it (a
// daemon that called setsid), has become its child by then, or is a
// descendant of one, and becomes its child as that one ends.
void endLeftoverChildren();

// Reaps the children that have ended; whether any is left. It makes system
// calls only, so a copy of the process made while other threads may hold
// locks (the keeper of a contained child) can call it too.
bool reapEndedChildren();

}  // namespace jux
