/*
 * Copies a finished build's output tree into the root through a transaction and collects the paths
 * for the package's file list. installBuildOutput checks and lists the top directory, then an
 * OutputWalk visits each entry: visit picks the action by file type, and for directories
 * walkDirectory and walkEntries call back into it. Each level carries two paths, the full one to
 * read from and the relative one that names the target in the root and goes on the list. The first
 * error ends the walk and the collected list is dropped with it.
 */
#include "jux_utils/package_utils/build_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "jux_utils/package_utils/payload_files.h"
#include "jux_utils/package_utils/payload_names.h"
#include "jux_utils/progress.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"

namespace jux {

namespace {

// Strips the file type from st_mode but keeps set-user-ID, set-group-ID and sticky: 0104755
// becomes 04755.
constexpr mode_t specialAndPermissionBits = 07777;
// 1 << 20 is 1048576 bytes, the most one copy call moves and the size of the fallback buffer.
constexpr size_t copyBufferSize = 1 << 20;

// One walk over the output tree; holds what every entry needs.
class OutputWalk {
 public:
  // The root and the keep list are held by reference, so the transaction and keep must outlive the
  // walk.
  OutputWalk(Transaction& transaction, const std::vector<std::string>& keep)
      : root_(transaction.root()), keep_(keep), payload_(transaction) {}

  Status walkDirectory(const std::string& dir, const std::string& relDir);
  Status walkEntries(const std::string& dir, const std::string& relDir,
                     const std::vector<std::string>& names);
  // Moves the list out, so it is meant to be called once, after the walk has ended.
  std::vector<std::string> takeFiles() { return std::move(files_); }

 private:
  Status visit(const std::string& fullpath, const std::string& relFilename);
  Status installDirectory(const std::string& relFilename);
  Status installSymlink(const std::string& fullpath, const std::string& relFilename);
  Status installFile(const std::string& fullpath, const std::string& relFilename, mode_t mode);
  bool isKept(const std::string& relFilename) const;
  Status copyContent(int from, const std::string& fromPath, int to, const std::string& toPath);

  const Root& root_;
  const std::vector<std::string>& keep_;
  std::vector<std::string> files_;
  // Stays null until a file needs the read and write fallback, then serves the later files of the
  // walk too.
  std::unique_ptr<char[]> buffer_;
  PayloadFiles payload_;
};

Status OutputWalk::walkDirectory(const std::string& dir, const std::string& relDir) {
  auto names = listDir(dir);
  // A directory that cannot be listed has been created already; what it
  // holds is passed over.
  if (!names)
    return {};
  return walkEntries(dir, relDir, *names);
}

Status OutputWalk::walkEntries(const std::string& dir, const std::string& relDir,
                               const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::string rel = relDir.empty() ? name : relDir + "/" + name;
    if (auto visited = visit(dir + "/" + name, rel); !visited)
      return visited;
  }
  return {};
}

Status OutputWalk::visit(const std::string& fullpath, const std::string& relFilename) {
  // Checked before each entry, so a stop request takes effect between files and not in the middle
  // of a copy.
  if (auto stop = root_.checkStop(); !stop)
    return stop;
  // lstat keeps a link to a directory a link; following it would copy the directory's contents
  // instead.
  auto st = lstatPath(fullpath);
  if (!st)
    return fail(st.error());
  // Only these three types reach the files list, so a line break in the name of a pipe or socket
  // does no harm and is not refused.
  const bool listed = S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode) || S_ISREG(st->st_mode);
  if (listed && breaksFilesList(relFilename)) {
    return fail("output entry name contains a line break: " + printableName(relFilename));
  }
  if (S_ISDIR(st->st_mode)) {
    if (auto made = installDirectory(relFilename); !made)
      return made;
    return walkDirectory(fullpath, relFilename);
  }
  if (S_ISLNK(st->st_mode))
    return installSymlink(fullpath, relFilename);
  if (S_ISREG(st->st_mode))
    return installFile(fullpath, relFilename, st->st_mode);
  return {};  // pipes, sockets and devices are not installed
}

Status OutputWalk::installDirectory(const std::string& relFilename) {
  // The trailing slash marks a directory: usr/bin is listed as "usr/bin/". The path is added
  // before the directory is made, which is fine because a failure discards the whole list.
  files_.push_back(relFilename + "/");
  return payload_.makeDirectory(relFilename, root_.pathOf(relFilename));
}

Status OutputWalk::installSymlink(const std::string& fullpath, const std::string& relFilename) {
  auto target = readLink(fullpath);
  if (!target)
    return fail(target.error());
  const std::string extractFilename = root_.pathOf(relFilename);
  payload_.forgetDirectory();
  progress("Creating Symlink: ", extractFilename, " ", " -> ", *target);
  files_.push_back(relFilename);
  return payload_.makeSymlink(*target, relFilename, extractFilename);
}

// Needs an exact match with the relative path as well as an existing entry in the root. With
// "etc/a.conf" in keep, the first install still copies the file and a later update skips it. An
// entry written as "/etc/a.conf" never matches, since relative paths here have no leading slash.
bool OutputWalk::isKept(const std::string& relFilename) const {
  return std::find(keep_.begin(), keep_.end(), relFilename) != keep_.end() &&
         root_.exists(relFilename);
}

Status OutputWalk::installFile(const std::string& fullpath, const std::string& relFilename,
                               mode_t mode) {
  const std::string extractFilename = root_.pathOf(relFilename);
  if (isKept(relFilename)) {
    progress("Skipping File: ", extractFilename,
             "(File is configured to be kept during installs/updates)");
    // A kept file stays on the list, so it still counts as part of the package although nothing
    // was copied.
    files_.push_back(relFilename);
    return {};
  }
  // An old file there is replaced only by a complete new one.
  auto created = payload_.create(relFilename, extractFilename);
  // The result has two layers. An outer error returns before the "Creating File" line is printed,
  // an inner one only after it.
  if (!created)
    return fail(created.error());
  progress("Creating File: ", extractFilename);
  files_.push_back(relFilename);
  if (!*created)
    return fail(created->error());
  StagedFile& out = **created;
  auto in = openRead(fullpath);
  if (!in)
    return fail(in.error());
  if (auto copied = copyContent(in->get(), fullpath, out.fd(), extractFilename); !copied) {
    return copied;
  }
  // Set through the descriptor before the file is placed, so it never appears under its final name
  // with a provisional mode. It follows the copy because writing can clear the set-ID bits.
  if (::fchmod(out.fd(), mode & specialAndPermissionBits) != 0) {
    return fail(systemError("chmod", extractFilename));
  }
  if (auto placed = payload_.place(out, relFilename); !placed)
    return placed;
  if (in->close() != 0)
    return fail(systemError("close", fullpath));
  return {};
}

Status OutputWalk::copyContent(int from, const std::string& fromPath, int to,
                               const std::string& toPath) {
  // The kernel copies without a round trip through user space where it can;
  // other file systems get a large buffer shared by the whole walk.
  for (;;) {
    // Null offsets make the call use and advance the file positions of both descriptors. If a
    // later call fails with one of the errors below, the fallback loop therefore goes on where the
    // kernel stopped. A file of 2.5 MiB takes at least three calls that copy data and a last one
    // that returns 0.
    ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, copyBufferSize, 0);
    if (n == 0)
      return {};
    if (n > 0)
      continue;
    if (errno == EINTR)
      continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)
      break;
    return fail(systemError("copy", fromPath + " " + toPath));
  }
  // Left uninitialized on purpose, since each read fills the part that is then written.
  if (!buffer_)
    buffer_ = std::make_unique_for_overwrite<char[]>(copyBufferSize);
  for (;;) {
    ssize_t n = ::read(from, buffer_.get(), copyBufferSize);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fail(systemError("read", fromPath));
    // Zero is the end of the file; a short read before that just writes fewer bytes and loops.
    if (n == 0)
      return {};
    if (auto written =
            writeAll(to, std::string_view(buffer_.get(), static_cast<size_t>(n)), toPath);
        !written) {
      return written;
    }
  }
}

}  // namespace

Result<std::vector<std::string>> installBuildOutput(const std::string& outputDir,
                                                    Transaction& transaction,
                                                    const std::vector<std::string>& keep) {
  // Looked at before listing so that a missing directory gets its own message. A directory that
  // exists but cannot be listed is reported as empty below.
  if (auto st = statPath(outputDir); !st) {
    if (st.error().isNotFound())
      return fail("output directory not be found at " + outputDir);
    return fail(st.error());
  }
  auto names = listDir(outputDir);
  if (!names || names->empty())
    return fail("output directory is empty");
  progress("Copying all files...");
  OutputWalk walk(transaction, keep);
  // Starts from the names already read, so the top directory is listed once, is not itself put on
  // the files list, and its entries get paths such as "usr" without a prefix.
  if (auto walked = walk.walkEntries(outputDir, "", *names); !walked)
    return fail(walked.error());
  return walk.takeFiles();
}

}  // namespace jux
