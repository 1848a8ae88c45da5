#pragma once

#include <string>
#include <vector>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/root/transaction.h"

namespace jux {

class FileConflictCheck;

// Checks that the build left a non-empty output directory, then prints
// "Copying all files..." and copies the output tree into the root. Files
// named in keep that already exist in the root are left alone. Returns the
// root-relative paths placed (directories with a trailing "/"), in walk
// order: each directory before its contents, names in byte order, symbolic
// links copied as links. Every path is resolved inside the root, and every
// change is part of the transaction. With conflicts, an output whose files
// other packages own is refused before anything is copied.
Result<std::vector<std::string>> installBuildOutput(const std::string& outputDir,
                                                    Transaction& transaction,
                                                    const std::vector<std::string>& keep,
                                                    FileConflictCheck* conflicts = nullptr);

}  // namespace jux
