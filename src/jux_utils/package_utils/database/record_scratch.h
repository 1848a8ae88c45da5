#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace jux {

// The scratch directories a record writer makes while it replaces a record:
// the new record being written, and the old one moved aside. Each name ends
// in the writer's pid, so that a later run can tell a dead writer's scratch
// from a live one's.
inline constexpr std::string_view kFreshRecordPrefix = ".installed-tmp-";
inline constexpr std::string_view kAsideRecordPrefix = ".installed-old-";

// The pid a scratch name with the prefix ends in, 0 when the name is no such
// scratch name.
pid_t recordScratchOwner(std::string_view name, std::string_view prefix);

// Whether the name is a record writer's scratch directory. Where installed/
// is a mount of its own, the scratch lies inside it, and is no package.
bool isRecordScratchName(std::string_view name);

std::string recordScratchName(std::string_view prefix, pid_t pid);

}  // namespace jux
