/*
 * Checks a test root's package records against what is on its disk. Lookups inside the root go
 * through openInRoot, which resolves links and ".." as if the root were "/", so a link to /etc
 * means the root's own etc. The public functions open the root anew and keep nothing between
 * calls, so an answer holds for the moment of the call. Objects are compared by device and inode,
 * because one object can be listed under several paths. describeTree stands apart: it walks host
 * paths and gives a text to compare before and after an action.
 */
#include "support/root_invariants.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "jux_utils/sys/fd.h"

namespace jux::test {

namespace {

constexpr const char* kDatabase = "var/lib/jux/installed";

// The path as the lookups take it: no trailing '/', "." for the root itself.
std::string lookupForm(std::string rel) {
  // A trailing '/' would make the kernel follow a final link despite O_NOFOLLOW. "/usr/bin/"
  // becomes "usr/bin"; "/" becomes ".", as an empty path is refused.
  while (!rel.empty() && rel.back() == '/')
    rel.pop_back();
  size_t start = rel.find_first_not_of('/');
  rel = start == std::string::npos ? std::string() : rel.substr(start);
  return rel.empty() ? "." : rel;
}

// A failure is recorded in the test but does not stop it; the caller gets an fd that tests false.
Fd openRoot(const std::string& root) {
  Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    ADD_FAILURE() << "open " << root << ": " << std::strerror(errno);
  return fd;
}

Fd openInRoot(int rootFd, const std::string& rel, uint64_t flags) {
  // Zeroed first, because openat2 rejects a stray mode or unknown bits.
  struct open_how how {};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  const std::string path = lookupForm(rel);
  // The kernel asks for another try when a rename anywhere raced with the
  // lookup of "..": other tests rename all the time.
  for (int attempt = 0;; ++attempt) {
    const int fd = static_cast<int>(::syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof how));
    // Errors other than EAGAIN, such as a missing path, return at once; after 1001 tries EAGAIN is
    // returned as a failure as well.
    if (fd >= 0 || errno != EAGAIN || attempt == 1000)
      return Fd(fd);
  }
}

// A failed open and a failed fstat both give nullopt, so to the callers a path that cannot be
// resolved looks the same as an absent one.
std::optional<struct stat> statOf(const Fd& fd) {
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0)
    return std::nullopt;
  return st;
}

// Needs a descriptor opened for reading, not O_PATH. The names are sorted, so results do not
// depend on directory order; a failure gives an empty list.
std::vector<std::string> namesIn(int dirFd) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so it gets a copy and dirFd stays the caller's.
  // The two share one read position: a second listing of the same dirFd would start at the end.
  int copy = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0)
    return names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(copy), ::closedir);
  // When fdopendir fails it has not taken the copy over.
  if (!dir) {
    ::close(copy);
    return names;
  }
  while (dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..")
      names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> readRegular(const Fd& fd) {
  auto st = statOf(fd);
  if (!st || !S_ISREG(st->st_mode))
    return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  // A read error gives nullopt rather than the part read so far.
  if (n < 0)
    return std::nullopt;
  return text;
}

// "a\r\nb\n" gives "a" and "b": a final newline adds no empty line, but a blank line in between is
// kept as an empty text.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

using Identity = std::pair<dev_t, ino_t>;

// The links a lookup of rel passes when rel is a link: each of its chain,
// hop by hop, as the root resolves them.
void addLinkChain(const std::string& root, std::string rel, std::set<Identity>& reached) {
  Fd rootFd = openRoot(root);
  // The bound ends a cycle of links.
  for (int hops = 0; hops < 40; ++hops) {
    Fd fd = openInRoot(rootFd.get(), rel, O_PATH | O_NOFOLLOW);
    auto st = statOf(fd);
    if (!st || !S_ISLNK(st->st_mode))
      return;
    reached.insert({st->st_dev, st->st_ino});
    char target[4096];
    // The empty path reads the link that fd itself refers to.
    const ssize_t n = ::readlinkat(fd.get(), "", target, sizeof target);
    if (n <= 0)
      return;
    std::string next(target, static_cast<size_t>(n));
    // A relative target starts from the link's directory: "usr/bin/t" pointing to "tool" leads to
    // "usr/bin/tool".
    if (next.front() != '/') {
      const size_t slash = rel.rfind('/');
      next = (slash == std::string::npos ? std::string() : rel.substr(0, slash + 1)) + next;
    }
    rel = lookupForm(next);
    if (rel.find("..") != std::string::npos)
      return;  // not worth resolving here
  }
}

// The objects a list reaches: each listed path and every directory or link on
// the way to it, the links' own chains included, all looked up without
// following the last component; a directory entry also reaches the directory
// it resolves to.
void addReached(const std::string& root, const std::string& path, std::set<Identity>& reached) {
  const std::string whole = lookupForm(path);
  size_t end = 0;
  // For "usr/bin/tool" the prefixes are "usr", "usr/bin" and the whole path, for which find
  // returns npos and ends the loop.
  while (end != std::string::npos) {
    end = whole.find('/', end + 1);
    const std::string prefix = whole.substr(0, end);
    auto st = lstatInRoot(root, prefix);
    if (st)
      reached.insert({st->st_dev, st->st_ino});
    if (st && S_ISLNK(st->st_mode))
      addLinkChain(root, prefix, reached);
  }
  // Asked of the path as listed, since whole has lost its '/'.
  if (path.ends_with('/')) {
    if (auto st = statInRoot(root, path))
      reached.insert({st->st_dev, st->st_ino});
  }
}

bool holdsEntries(const std::string& root, const std::string& rel) {
  Fd rootFd = openRoot(root);
  Fd dir = openInRoot(rootFd.get(), rel, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  return dir && !namesIn(dir.get()).empty();
}

// One line for each entry, directories descended into after their own line. The inode shows a file
// replaced by an equal one, and the change time a mode altered and set back. Access times are left
// out, so reading a file changes nothing here.
void describeTreeInto(const std::string& dir, const std::string& rel, const std::string& skip,
                      std::string& out) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    ADD_FAILURE() << "open " << dir << ": " << std::strerror(errno);
    return;
  }
  for (const std::string& name : namesIn(fd.get())) {
    const std::string path = dir + "/" + name;
    // Compared as text, so skip must begin with dir spelled the same way and have no trailing '/'.
    // Whatever lies below it is left out too.
    if (path == skip)
      continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      ADD_FAILURE() << "lstat " << path << ": " << std::strerror(errno);
      continue;
    }
    out += rel + name + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
           std::to_string(st.st_ino) + " " + std::to_string(st.st_nlink) + " " +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + "\n";
    if (S_ISDIR(st.st_mode))
      describeTreeInto(path, rel + name + "/", skip, out);
  }
}

}  // namespace

std::string describeTree(const std::string& dir, const std::string& skip) {
  std::string out;
  describeTreeInto(dir, "", skip, out);
  return out;
}

std::optional<struct stat> lstatInRoot(const std::string& root, const std::string& rel) {
  Fd rootFd = openRoot(root);
  return statOf(openInRoot(rootFd.get(), rel, O_PATH | O_NOFOLLOW));
}

// Follows a final link, so a dangling one gives nullopt here but is found by lstatInRoot.
std::optional<struct stat> statInRoot(const std::string& root, const std::string& rel) {
  Fd rootFd = openRoot(root);
  return statOf(openInRoot(rootFd.get(), rel, O_PATH));
}

bool existsInRoot(const std::string& root, const std::string& rel) {
  return lstatInRoot(root, rel).has_value();
}

std::string describeInRoot(const std::string& root, const std::string& rel) {
  Fd rootFd = openRoot(root);
  Fd fd = openInRoot(rootFd.get(), rel, O_PATH | O_NOFOLLOW);
  auto st = statOf(fd);
  if (!st)
    return "absent";
  if (S_ISDIR(st->st_mode))
    return "dir";
  if (S_ISLNK(st->st_mode)) {
    char target[4096];
    ssize_t n = ::readlinkat(fd.get(), "", target, sizeof target);
    return n < 0 ? "link ?" : "link " + std::string(target, static_cast<size_t>(n));
  }
  if (S_ISREG(st->st_mode)) {
    // An O_PATH descriptor cannot be read, hence the second open. O_NONBLOCK keeps it from hanging
    // should the path have become a fifo meanwhile.
    auto content = readRegular(openInRoot(rootFd.get(), rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    return "file " + content.value_or("?");
  }
  return "other";
}

// A missing database gives an empty list, the same as one without records.
std::vector<std::string> recordNames(const std::string& root) {
  Fd rootFd = openRoot(root);
  Fd database = openInRoot(rootFd.get(), kDatabase, O_RDONLY | O_DIRECTORY);
  return database ? namesIn(database.get()) : std::vector<std::string>{};
}

std::optional<std::vector<std::string>> recordedFiles(const std::string& root,
                                                      const std::string& name) {
  Fd rootFd = openRoot(root);
  Fd database = openInRoot(rootFd.get(), kDatabase, O_PATH | O_DIRECTORY);
  if (!database)
    return std::nullopt;
  Fd record(::openat(database.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!record)
    return std::nullopt;
  Fd list(::openat(record.get(), "files", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  auto text = readRegular(list);
  // An empty list file still gives an empty vector; nullopt means that the record or its list
  // could not be read.
  if (!text)
    return std::nullopt;
  return splitLines(*text);
}

std::vector<std::string> listedButMissing(const std::string& root) {
  std::vector<std::string> missing;
  for (const std::string& name : recordNames(root)) {
    // A record without a readable list adds nothing, so its absence does not show in the result.
    for (const std::string& path : recordedFiles(root, name).value_or(std::vector<std::string>{})) {
      if (!existsInRoot(root, path))
        missing.push_back(name + ": " + path);
    }
  }
  return missing;
}

// To be called once the removal is done: the records still present decide what may stay.
std::vector<std::string> leftoversOf(const std::string& root,
                                     const std::vector<std::string>& removedFiles) {
  std::set<Identity> reached;
  for (const std::string& name : recordNames(root)) {
    for (const std::string& path : recordedFiles(root, name).value_or(std::vector<std::string>{}))
      addReached(root, path, reached);
  }
  std::vector<std::string> left;
  for (const std::string& path : removedFiles) {
    auto st = lstatInRoot(root, path);
    // The identity test spares a file that a remaining package lists by another route, say
    // "usr/lib/x" for a removed "lib/x" where lib links to usr/lib.
    if (!st || lookupForm(path) == "." || reached.contains({st->st_dev, st->st_ino}))
      continue;
    // Listed as a directory but now a link or a file, so it is not the directory that was listed.
    if (path.ends_with('/') && !S_ISDIR(st->st_mode))
      continue;
    // A directory still in use is no leftover; a listed file left inside is judged by its own
    // entry.
    if (S_ISDIR(st->st_mode) && holdsEntries(root, path))
      continue;
    left.push_back(path + " (" + describeInRoot(root, path) + ")");
  }
  return left;
}

}  // namespace jux::test
