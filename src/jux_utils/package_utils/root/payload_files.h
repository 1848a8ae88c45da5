#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/root/root.h"
#include "jux_utils/package_utils/root/transaction.h"
#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/staged_file.h"

namespace jux {

struct RecordedMode;
struct DanglingLinkTarget;

// Lays the entries of a payload into the root, as one transaction:
// regular files, symbolic and hard links, directories. Each entry is named twice: rel, its cleaned
// path relative to the root, and path, the message text of it (the root joined with rel). Its
// directory is resolved inside the root; the entry itself is never followed, so a link standing at
// its place is replaced, not written through.
//
// What it makes where nothing stood is made in place; what replaces a file,
// a link or an empty directory is made beside it under a temporary name and
// put in place by the transaction's commit, so a failure or an interrupted
// run leaves the old entry, whole (see Transaction). A new file is only
// readable by its owner until it is complete.
//
// Archives list a directory's files together, so the directory of the last
// entry stays open and the next entry in it is made relative to it.
class PayloadFiles {
 public:
  explicit PayloadFiles(Transaction& transaction);

  // Creates a new file for the place. Something standing there stays until
  // the commit; a directory there must be empty. The outer error is the one
  // that the removal of what stands there would meet, reported before
  // anything is created; the inner one is the create's. path must outlive
  // the file.
  Result<Result<StagedFile>> create(const std::string& rel, const std::string& path);
  // Closes the file made by create(), complete, and hands it to the
  // transaction.
  Status place(StagedFile& file, const std::string& rel);

  // A regular file laid down whole, for both payloads: created beside
  // what stands there, its "Creating File" line (also when the create
  // fails), its content written by write, its mode as grantedMode gives it,
  // then handed to the transaction.
  using ContentWriter = std::function<Status(int fd)>;
  Status layDownFile(const std::string& rel, const std::string& path, const RecordedMode& mode,
                     const ContentWriter& write);

  // Creates the file where nothing stands, owner only, and changes nothing
  // else: nullopt when the place holds something or cannot take a file,
  // for create() to handle and report.
  std::optional<Fd> createNew(const std::string& rel, const std::string& path);

  // A symbolic link with the target exactly as given.
  Status makeSymlink(const std::string& target, const std::string& rel, const std::string& path);

  // A hard link at rel to the entry at targetRel (itself, not what a link
  // there points to; its replacement when this run staged one).
  Status makeHardLink(const std::string& targetRel, const std::string& targetPath,
                      const std::string& rel, const std::string& path);

  // One directory, with its line when it is new; a new one gets the
  // recorded mode as grantedMode gives it, whatever the umask. Something
  // already there that resolves to a directory (a link to one, say) is used
  // as it is, mode and all, without a line; a link that leads to nothing
  // inside the root is kept, and the directory made where it leads;
  // anything else standing there is an error, for nothing may be laid into
  // it.
  Status makeDirectory(const std::string& rel, const std::string& path, const RecordedMode& mode);

  // A new directory that takes the place of the link at rel at the commit:
  // made beside it under a temporary name, with its line. Returns the
  // relative path of that name, where what goes below the directory is made
  // until the commit; the transaction removes it, and all made below it,
  // should the run fail.
  Result<std::string> replaceLinkByDirectory(const std::string& rel, const std::string& path,
                                             const RecordedMode& mode);

  // A directory held open may no longer be the one its path names.
  void forgetDirectory();

 private:
  int parentOf(const std::string& rel, size_t& nameAt);
  // The directory a new directory at rel is made in (its name at nameAt),
  // the journal ready for the change.
  Result<int> parentForDirectory(const std::string& rel, const std::string& path, size_t& nameAt);
  Status makeLinkedDirectory(const DanglingLinkTarget& target, const std::string& path,
                             const RecordedMode& mode);
  Result<Result<int>> openDirectory(const std::string& rel, const std::string& path,
                                    size_t& nameAt);
  Result<bool> replaceable(int dirFd, const char* name, const std::string& path);
  template <class Make>
  Status makeBeside(int dirFd, const std::string& rel, bool replacesDirectory, Make&& make);
  template <class Make, class Failed>
  Status makeEntry(int dirFd, const std::string& rel, size_t nameAt, const std::string& path,
                   const std::string* linkTarget, ino_t hardLinkInode, Make&& make,
                   Failed&& failed);

  Transaction& transaction_;
  const Root& root_;
  const bool trackDevices_;  // on the running system, the file systems reached are synced
  ParentDirectory parent_;
  uint64_t lastOpened_ = 0;  // the directories reached so far are known
  TempNames names_;
  bool replacesDirectory_ = false;  // the file create() made last
};

// The error for a directory that cannot be made because a non-directory
// stands at its place.
Error nonDirectoryInTheWay(const std::string& path);

}  // namespace jux
