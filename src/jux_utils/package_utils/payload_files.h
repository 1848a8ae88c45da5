#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "jux_utils/error.h"
#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/staged_file.h"

namespace jux {

// Creates the regular files of a payload in the root. A file that replaces
// another is written under a temporary name in the same directory and
// renamed over the old one when whole, so an interrupted upgrade leaves the
// old file or the new one, never a missing or half-written one. A file where
// nothing stood is created in place; it is only readable by its owner until
// it is complete, and removed again if it cannot be completed.
//
// Replaced files are freed on helper threads (see BackgroundCloser); the
// object waits for them when it goes.
//
// Archives list a directory's files together, so the directory of the last
// file stays open and the next file in it is created relative to it.
class PayloadFiles {
 public:
  // Clears the way for a new file at path (a cleaned path) and creates it.
  // An empty directory at the path is removed; a file or a symbolic link
  // there stays until the new file replaces it. The outer error is the
  // removal's, reported before anything is created; the inner one is the
  // create's. path must outlive the file.
  Result<Result<StagedFile>> create(const std::string& path);

  // Creates the file where nothing stands at path (a cleaned path), owner
  // only, and changes nothing else: nullopt when the path holds something
  // or cannot take a file, for create() to handle and report.
  std::optional<Fd> createNew(const std::string& path);

  // Removes what stands at path (a cleaned path) to make way for a link:
  // a file, a link or an empty directory. Nothing there is fine.
  Status clear(const std::string& path);

  // Something was removed or replaced by a link: a directory held open may
  // no longer be the one its path names.
  void forgetDirectory();

 private:
  Result<Result<int>> openDirectory(std::string_view dir, const std::string& path);

  std::string dirPath_;
  Fd dirFd_;
  TempNames names_;
  BackgroundCloser closer_;  // frees the replaced and removed files
};

}  // namespace jux
