/*
 * Installs a finished build output tree into the root and returns the list of its paths.
 * installBuildOutput makes sure the tree exists and is not empty, runs a conflict check over it if
 * asked, and then walks it with an OutputWalk, which handles each entry by its file type and lays
 * it down through the transaction's payload. The conflict pass must end before the installing pass
 * begins, so that a conflict is found while nothing has been installed yet. The file list and the
 * copy buffer are shared by the whole walk.
 */
#include "jux_utils/package_utils/build/build_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "jux_utils/package_utils/build/output_tree.h"
#include "jux_utils/package_utils/database/file_conflicts.h"
#include "jux_utils/package_utils/root/granted_mode.h"
#include "jux_utils/package_utils/root/keep_rule.h"
#include "jux_utils/package_utils/root/payload_files.h"
#include "jux_utils/package_utils/root/payload_names.h"
#include "jux_utils/progress.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"
#include "jux_utils/try.h"

namespace jux {

namespace {

// Serves both as the limit of one kernel copy call and as the size of the fallback buffer: 1 << 20
// is 1048576 bytes, or 1 MiB.
constexpr size_t copyBufferSize = 1 << 20;

// What the build gave an entry is what the root gets, as far as owners that
// are not applied allow.
RecordedMode recordedModeOf(const struct stat& st) {
  return {st.st_mode, st.st_uid, st.st_gid};
}

// Directories, links and regular files are installed and listed; nothing
// else is.
bool isListed(mode_t mode) {
  // The conflict check and visit share this test, so they agree on which entries count.
  return S_ISDIR(mode) || S_ISLNK(mode) || S_ISREG(mode);
}

// Refuses the output when other packages own its files, before any of it
// is installed.
Status checkConflicts(const std::string& outputDir, const std::vector<std::string>& names,
                      FileConflictCheck& conflicts) {
  auto added = walkOutputTree(outputDir, names, [&](const OutputEntry& entry) -> Status {
    if (isListed(entry.status.st_mode))
      conflicts.add(entry.rel, S_ISDIR(entry.status.st_mode));
    return {};
  });
  // A walk that failed has gathered an incomplete set of names, so its error is returned without
  // running the check.
  if (!added)
    return added;
  return conflicts.run();
}

// One walk over the output tree; holds what every entry needs.
class OutputWalk {
 public:
  OutputWalk(Transaction& transaction, const std::vector<std::string>& keep)
      : root_(transaction.root()), keep_(keep), payload_(transaction) {}

  Status visit(const OutputEntry& entry);
  // Moves the list out, so it is to be called once, after the walk has ended.
  std::vector<std::string> takeFiles() { return std::move(files_); }

 private:
  Status installDirectory(const std::string& relFilename, const RecordedMode& mode);
  Status installSymlink(const std::string& fullpath, const std::string& relFilename);
  Status installFile(const std::string& fullpath, const std::string& relFilename,
                     const RecordedMode& mode);
  Status copyContent(int from, const std::string& fromPath, int to, const std::string& toPath);

  // Taken from the transaction as a reference, so the transaction must outlive the walk.
  const Root& root_;
  KeepRule keep_;
  std::vector<std::string> files_;
  // Stays null until copyContent first has to fall back to reading and writing, then is reused for
  // later files.
  std::unique_ptr<char[]> buffer_;
  PayloadFiles payload_;
};

Status OutputWalk::visit(const OutputEntry& entry) {
  TRY(root_.checkStop());
  const mode_t mode = entry.status.st_mode;
  // A pipe or socket with a line break in its name is no reason to fail, since it never reaches
  // the files list.
  if (isListed(mode) && breaksFilesList(entry.rel))
    return fail("output entry name contains a line break: " + printableName(entry.rel));
  if (S_ISDIR(mode))
    return installDirectory(entry.rel, recordedModeOf(entry.status));
  if (S_ISLNK(mode))
    return installSymlink(entry.fullpath, entry.rel);
  if (S_ISREG(mode))
    return installFile(entry.fullpath, entry.rel, recordedModeOf(entry.status));
  return {};  // pipes, sockets and devices are not installed
}

Status OutputWalk::installDirectory(const std::string& relFilename, const RecordedMode& mode) {
  // The trailing slash marks a directory in the list: "usr/bin" is recorded as "usr/bin/".
  files_.push_back(relFilename + "/");
  return payload_.makeDirectory(relFilename, root_.pathOf(relFilename), mode);
}

Status OutputWalk::installSymlink(const std::string& fullpath, const std::string& relFilename) {
  // The link is recreated from its target text and not followed, so the target need not exist.
  auto target = readLink(fullpath);
  if (!target)
    return fail(target.error());
  const std::string extractFilename = root_.pathOf(relFilename);
  payload_.forgetDirectory();
  report(root_, "Creating Symlink: ", extractFilename, " ", " -> ", *target);
  files_.push_back(relFilename);
  return payload_.makeSymlink(*target, relFilename, extractFilename);
}

Status OutputWalk::installFile(const std::string& fullpath, const std::string& relFilename,
                               const RecordedMode& mode) {
  const std::string extractFilename = root_.pathOf(relFilename);
  // Listed before the keep test, so a file that is left as it stands in the root still appears
  // among the package's files.
  files_.push_back(relFilename);
  if (keep_.keeps(relFilename, root_, relFilename)) {
    KeepRule::report(root_, extractFilename);
    return {};
  }
  // Declared outside the callback so that the source is still open afterwards and the result of
  // closing it can be checked.
  Fd in;
  TRY(payload_.layDownFile(relFilename, extractFilename, mode, [&](int to) -> Status {
    TRY_ASSIGN(in, openRead(fullpath));
    return copyContent(in.get(), fullpath, to, extractFilename);
  }));
  if (in.close() != 0)
    return fail(systemError("close", fullpath));
  return {};
}

Status OutputWalk::copyContent(int from, const std::string& fromPath, int to,
                               const std::string& toPath) {
  // The kernel copies without a round trip through user space where it can;
  // other file systems get a large buffer shared by the whole walk.
  for (;;) {
    // With null offsets both descriptors advance their own positions, so if a later call fails and
    // the loop below takes over, it continues where the kernel stopped. A file of 2.5 MiB needs at
    // least three calls, and one more that returns 0 at its end.
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, copyBufferSize, 0);
    if (n == 0)
      return {};
    if (n > 0)
      continue;
    if (errno == EINTR)
      continue;
    // These codes say that the kernel cannot copy between this pair of files, for example EXDEV
    // across file systems. Other errors end the copy.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
      break;
    return fail(systemError("copy", fromPath + " " + toPath));
  }
  // Left uninitialised, because read fills the part that is used.
  if (!buffer_)
    buffer_ = std::make_unique_for_overwrite<char[]>(copyBufferSize);
  for (;;) {
    ssize_t n = ::read(from, buffer_.get(), copyBufferSize);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fail(systemError("read", fromPath));
    if (n == 0)
      return {};
    // A read may deliver less than the buffer holds, and what lies beyond n can be left over from
    // an earlier chunk or file, so exactly n bytes are written.
    TRY(writeAll(to, std::string_view(buffer_.get(), static_cast<size_t>(n)), toPath));
  }
}

}  // namespace

Result<std::vector<std::string>> installBuildOutput(const std::string& outputDir,
                                                    Transaction& transaction,
                                                    const std::vector<std::string>& keep,
                                                    FileConflictCheck* conflicts) {
  if (auto st = statPath(outputDir); !st) {
    // The new error carries code 0 instead of ENOENT, so isNotFound() is false for it. Other
    // lookup failures are passed on with their own code.
    if (st.error().isNotFound())
      return fail("output directory not be found at " + outputDir);
    return fail(st.error());
  }
  auto names = listDir(outputDir);
  // The failed listing is tested first, because names may be dereferenced only when it holds a
  // value.
  if (!names || names->empty())
    return fail("output directory is empty");
  // A null pointer means that the caller wants no conflict check.
  if (conflicts != nullptr) {
    TRY(checkConflicts(outputDir, *names, *conflicts));
  }
  report(transaction.root(), "Copying all files...");
  OutputWalk walk(transaction, keep);
  // Both passes start from the same listing, so they begin with the same top-level names.
  if (auto walked = walkOutputTree(outputDir, *names,
                                   [&](const OutputEntry& entry) { return walk.visit(entry); });
      !walked)
    return fail(walked.error());
  return walk.takeFiles();
}

}  // namespace jux
