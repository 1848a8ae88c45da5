#pragma once

#include <optional>
#include <string>

#include "jux_utils/package_utils/root/root.h"
#include "jux_utils/sys/fd.h"

namespace jux {

// Where a symbolic link of the root leads when it leads nowhere: the
// directory, resolved inside the root, that would hold its target, and the
// target's missing name there. An administrator's link such as
// sbin -> usr/sbin is left dangling when the last package listing usr/sbin/
// is removed; a directory member at sbin/ then makes usr/sbin and keeps the
// link, as the link's maker meant.
struct DanglingLinkTarget {
  Fd dir;
  std::string dirRel;  // the directory's own path relative to the root
  std::string name;
  std::string rel() const { return dirRel.empty() ? name : dirRel + "/" + name; }
};

// The target of the link standing at rel (its parent resolved inside the
// root, links to links followed), or nullopt when nothing stands there, it
// is no link, it leads to something that exists, or the place it leads to
// cannot be named (its directory missing, a name of "." or "..").
std::optional<DanglingLinkTarget> danglingLinkTarget(const Root& root, const std::string& rel);

}  // namespace jux
