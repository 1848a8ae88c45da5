/*
 * Makes, locks and removes the directory of one source build below /var/tmp. create() first clears
 * unlocked leftovers of the same name, then makes a hidden directory, locks it, sets its mode and
 * renames it to its visible name. The lock is what tells a running build from a leftover, so the
 * descriptor carrying it moves into the returned object. Entries are opened, renamed and removed
 * relative to the descriptor of /var/tmp.
 */
#include "jux_utils/package_utils/build/source_build_dir.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"
#include "jux_utils/try.h"

namespace jux {

namespace {

// Has no trailing slash: the substr calls below skip its length plus one to get the bare entry
// name.
constexpr const char* kBuildParent = "/var/tmp";
constexpr std::string_view kPrefix = "jux_source-";
// A name taken between mkdtemp and the rename (only another process's own
// file can take it) is tried again with a new one, a few times.
constexpr int kAttempts = 8;

// A symbolic link at the name is refused instead of followed. On failure the Fd is empty and errno
// tells why.
Fd openDirAt(int parentFd, const char* name) {
  return Fd(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Does not wait: a lock held by another build gives false at once. Only an interrupting signal
// leads to another try.
bool lockNow(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// umask() can be read only by setting it, so a mask is put in and the old one restored straight
// away.
mode_t currentUmask() {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// Removes the directories of the package's earlier builds that no build
// holds any more. Only this user's directories are taken: anyone may make
// a name of the form in /var/tmp.
Status removeLeftovers(int parentFd, const std::string& entryPrefix) {
  auto names = listDirAt(parentFd, ".", kBuildParent);
  if (!names)
    return fail(names.error());
  for (const std::string& entry : *names) {
    // Hidden directories still being set up start with "." and so do not match.
    if (!entry.starts_with(entryPrefix))
      continue;
    Fd dir = openDirAt(parentFd, entry.c_str());
    struct stat st {};
    // Entries that fail a test are skipped without an error. The lock taken by the last test is
    // held until dir goes out of scope, so it covers the removal below.
    if (!dir || ::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() || !lockNow(dir.get()))
      continue;
    TRY(removeTreeAt(parentFd, entry.c_str(), std::string(kBuildParent) + "/" + entry));
  }
  return {};
}

}  // namespace

Result<std::string> sourceBuildDirPrefix(const std::string& name) {
  if (!isPlainName(name)) {
    return fail("package name \"" + name + "\" cannot name a temporary build directory");
  }
  return std::string(kBuildParent) + "/" + std::string(kPrefix) + name + ".";
}

Result<SourceBuildDir> SourceBuildDir::create(const std::string& name, ProgressSink& sink) {
  auto prefix = sourceBuildDirPrefix(name);
  if (!prefix)
    return fail(prefix.error());
  // For the name "foo" the prefix is "/var/tmp/jux_source-foo."; dropping 8 + 1 characters leaves
  // "jux_source-foo.".
  const std::string entryPrefix = prefix->substr(std::string_view(kBuildParent).size() + 1);
  Fd parent(::open(kBuildParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent)
    return fail(systemError("open", kBuildParent));
  TRY(removeLeftovers(parent.get(), entryPrefix));

  for (int attempt = 0;; ++attempt) {
    // mkdtemp replaces the six X in place, which is why the string is not const.
    std::string hidden = std::string(kBuildParent) + "/." + entryPrefix + "XXXXXX";
    if (::mkdtemp(hidden.data()) == nullptr) {
      // Taken before the report, which could change errno.
      const Error made = systemError("mkdir", hidden);
      report(sink, "Creating temp directory at: ", *prefix, "XXXXXX");
      return fail(made);
    }
    const std::string hiddenEntry = hidden.substr(std::string_view(kBuildParent).size() + 1);
    // Drops the leading dot: ".jux_source-foo.Ab12Cd" becomes "jux_source-foo.Ab12Cd".
    const std::string entry = hiddenEntry.substr(1);
    const std::string path = std::string(kBuildParent) + "/" + entry;
    Fd dir = openDirAt(parent.get(), hiddenEntry.c_str());
    Status ready;
    // The rename comes last, so the visible name appears with lock and mode in place. mkdtemp
    // gives mode 0700; the fchmod sets what a plain mkdir with 0755 would give, for example 0750
    // under umask 027.
    if (!dir) {
      ready = fail(systemError("open", hidden));
    } else if (!lockNow(dir.get())) {
      ready = fail(systemError("flock", hidden));
    } else if (::fchmod(dir.get(), 0755 & ~currentUmask()) != 0) {
      ready = fail(systemError("chmod", hidden));
    } else if (::renameat2(parent.get(), hiddenEntry.c_str(), parent.get(), entry.c_str(),
                           RENAME_NOREPLACE) != 0) {
      // Attempts 0 to 6 go round again when the name is taken; the eighth falls through and
      // reports the error.
      if (errno == EEXIST && attempt + 1 < kAttempts) {
        (void)::unlinkat(parent.get(), hiddenEntry.c_str(), AT_REMOVEDIR);
        continue;
      }
      ready = fail(systemError("rename", hidden));
    }
    // ready already holds the error, so the unlinkat cannot disturb its errno. The directory is
    // still empty, so removing the single entry is enough.
    if (!ready) {
      (void)::unlinkat(parent.get(), hiddenEntry.c_str(), AT_REMOVEDIR);
      report(sink, "Creating temp directory at: ", path);
      return fail(ready.error());
    }
    report(sink, "Creating temp directory at: ", path);
    return SourceBuildDir(std::move(parent), std::move(dir), entry, path);
  }
}

// dir_ stays open, so the descriptor and its lock last until the object is destroyed.
Status SourceBuildDir::remove() {
  return removeTreeAt(parent_.get(), name_.c_str(), path_);
}

}  // namespace jux
