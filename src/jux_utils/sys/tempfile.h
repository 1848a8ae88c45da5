#pragma once

#include <string>

#include "jux_utils/error.h"
#include "jux_utils/sys/fd.h"

namespace jux {

struct TempFile {
  std::string path;
  Fd fd;  // open for writing
};

// The directory for temporary files: TMPDIR when it is set and not empty,
// else /tmp.
std::string tempDirectory();

// Creates a new file in the directory named prefix followed by random decimal
// digits. The file is created exclusively (an existing file is never reused)
// and readable and writable by its owner only.
Result<TempFile> createTempFile(const std::string& directory, const std::string& prefix);

}  // namespace jux
