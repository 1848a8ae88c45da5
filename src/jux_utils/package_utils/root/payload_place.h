#pragma once

#include <string>
#include <string_view>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/format/archive.h"
#include "jux_utils/package_utils/root/root.h"

namespace jux {

inline constexpr std::string_view kPayloadPrefix = "files/";

// Where a payload member (its name after "files/") goes: its message path,
// the root joined with the name and cleaned, and its path relative to the
// root. Refuses, naming the member, what cannot be laid down or recorded
// faithfully: a name with a line break, an absolute name, one that leaves
// the root, one that names the root itself, and one at the package database
// or below it, which no package may move or write.
Status placeMember(const Root& root, std::string_view memberName, std::string_view trimmed,
                   std::string& path, std::string& rel);

// The same rules for a hard link's target (its link name after "files/").
Status placeLinkTarget(const Root& root, std::string_view memberName, std::string_view target,
                       std::string& path, std::string& rel);

}  // namespace jux
