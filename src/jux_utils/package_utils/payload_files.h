#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/root.h"
#include "jux_utils/sys/background_closer.h"
#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/staged_file.h"

namespace jux {

// Lays the entries of a payload into the root: regular files, symbolic and
// hard links, directories. Each entry is named twice: rel, its cleaned path
// relative to the root, and path, the message text of it (the root joined
// with rel). Its directory is resolved inside the root; the entry itself is
// never followed, so a link standing at its place is replaced, not written
// through.
//
// A file that replaces another is written under a temporary name in the
// same directory and renamed over the old one when whole, so an interrupted
// upgrade leaves the old file or the new one, never a missing or
// half-written one. A file where nothing stood is created in place; it is
// only readable by its owner until it is complete, and removed again if it
// cannot be completed.
//
// Replaced files are freed on helper threads (see BackgroundCloser); the
// object waits for them when it goes.
//
// Archives list a directory's files together, so the directory of the last
// entry stays open and the next entry in it is made relative to it.
class PayloadFiles {
 public:
  explicit PayloadFiles(const Root& root) : root_(root) {}

  // Clears the way for a new file and creates it. An empty directory at the
  // path is removed; a file or a symbolic link there stays until the new
  // file replaces it. The outer error is the removal's, reported before
  // anything is created; the inner one is the create's. path must outlive
  // the file.
  Result<Result<StagedFile>> create(const std::string& rel, const std::string& path);

  // Creates the file where nothing stands, owner only, and changes nothing
  // else: nullopt when the place holds something or cannot take a file,
  // for create() to handle and report.
  std::optional<Fd> createNew(const std::string& rel, const std::string& path);

  // Removes what stands at the place to make way for a link: a file, a link
  // or an empty directory. Nothing there is fine.
  Status clear(const std::string& rel, const std::string& path);

  // A symbolic link with the target exactly as given, where nothing stands.
  Status makeSymlink(const std::string& target, const std::string& rel, const std::string& path);

  // A hard link at rel to the entry at targetRel (itself, not what a link
  // there points to), where nothing stands at rel.
  Status makeHardLink(const std::string& targetRel, const std::string& targetPath,
                      const std::string& rel, const std::string& path);

  // One directory (mode 0755 before the umask), with its line when it is
  // new. Something already there that resolves to a directory (a link to
  // one, say) is used as it is, without a line; anything else standing
  // there is an error, for nothing may be laid into it.
  Status makeDirectory(const std::string& rel, const std::string& path);

  // Something was removed or replaced by a link: a directory held open may
  // no longer be the one its path names.
  void forgetDirectory();

 private:
  Result<Result<int>> openDirectory(const std::string& rel, const std::string& path,
                                    size_t& nameAt);

  const Root& root_;
  ParentDirectory parent_;
  TempNames names_;
  BackgroundCloser closer_;  // frees the replaced and removed files
};

// The error for a directory that cannot be made because a non-directory
// stands at its place.
Error nonDirectoryInTheWay(const std::string& path);

}  // namespace jux
