#pragma once

#include <string>

#include "jux_utils/error.h"

namespace jux {

// Removes an installed package's files, runs its stored post_remove.sh and
// deletes its record.
Status RemovePackage(const std::string& pkg, const std::string& rootDir);

}  // namespace jux
