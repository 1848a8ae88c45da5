#include "jux_utils/package_utils/root/root_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <vector>

#include "jux_utils/sys/fs.h"

namespace jux {

namespace {

std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    size_t start = line.find_first_not_of(" \t", at);
    if (start == std::string_view::npos)
      break;
    size_t end = line.find_first_of(" \t", start);
    if (end == std::string_view::npos)
      end = line.size();
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

template <class Number>
bool parseNumber(std::string_view text, Number& value, int base = 10) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// "MAJ:MIN:INODE" as /proc/locks writes it: the device numbers in hex, the
// inode in decimal.
bool sameFile(std::string_view field, const struct stat& st, bool compareDevice) {
  size_t first = field.find(':');
  size_t second = field.find(':', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos)
    return false;
  unsigned devMajor = 0, devMinor = 0;
  unsigned long long inode = 0;
  if (!parseNumber(field.substr(0, first), devMajor, 16) ||
      !parseNumber(field.substr(first + 1, second - first - 1), devMinor, 16) ||
      !parseNumber(field.substr(second + 1), inode)) {
    return false;
  }
  if (inode != st.st_ino)
    return false;
  return !compareDevice || (devMajor == major(st.st_dev) && devMinor == minor(st.st_dev));
}

// The pid holding a FLOCK on the file, 0 when none can be found. Waiters
// appear as "->" lines and are passed over. Some file systems (btrfs
// subvolumes) report a device in stat that differs from the one the lock
// table shows; then a single holder of a lock on the same inode is taken.
pid_t flockHolder(const struct stat& st) {
  auto table = readFile("/proc/locks");
  if (!table)
    return 0;
  for (bool compareDevice : {true, false}) {
    pid_t found = 0;
    bool ambiguous = false;
    std::string_view rest(*table);
    while (!rest.empty()) {
      size_t lf = rest.find('\n');
      std::string_view line = rest.substr(0, lf);
      rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
      auto words = splitWords(line);
      // "1: FLOCK ADVISORY WRITE 1234 fd:01:5678 0 EOF"
      if (words.size() < 6 || words[1] != "FLOCK" || !sameFile(words[5], st, compareDevice))
        continue;
      pid_t pid = 0;
      if (!parseNumber(words[4], pid) || pid <= 0)
        continue;
      if (found != 0 && found != pid)
        ambiguous = true;
      found = pid;
    }
    if (found != 0 && (compareDevice || !ambiguous))
      return found;
  }
  return 0;
}

// The parent of pid from /proc/PID/stat, 0 when it cannot be read. The
// command name in parentheses may itself hold blanks and parentheses, so the
// fields are counted from the last ")".
pid_t parentOf(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat)
    return 0;
  size_t close = stat->rfind(')');
  if (close == std::string::npos)
    return 0;
  auto words = splitWords(std::string_view(*stat).substr(close + 1));
  pid_t parent = 0;
  if (words.size() < 2 || !parseNumber(words[1], parent))
    return 0;
  return parent;
}

bool isAncestor(pid_t candidate) {
  // The depth bound guards against a table that changes under the walk.
  pid_t pid = ::getppid();
  for (int depth = 0; pid > 0 && depth < 4096; ++depth) {
    if (pid == candidate)
      return true;
    if (pid == 1)
      break;
    pid = parentOf(pid);
  }
  return false;
}

int flockRetrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

std::string rootLockWaitNotice(const std::string& rootDir, pid_t holder) {
  std::string notice = "waiting for another jux ";
  if (holder > 0)
    notice += "(pid " + std::to_string(holder) + ") ";
  return notice + "to finish with root " + rootDir + "\n";
}

Result<RootLock> RootLock::acquire(const std::string& rootDir, const WaitNotice& onWait) {
  Fd fd(::open(rootDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT || errno == ENOTDIR)
      return RootLock();
    return fail(systemError("open", rootDir));
  }
  return acquire(fd.get(), rootDir, onWait);
}

// How long a waiting run sleeps between two attempts.
constexpr long kWaitSliceNs = 20'000'000;

Result<RootLock> RootLock::acquire(int rootFd, const std::string& rootDir, const WaitNotice& onWait,
                                   const StopRequest* stop) {
  // flock needs a descriptor opened for reading, not a bare path handle.
  Fd fd(::openat(rootFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd)
    return fail(systemError("open", rootDir));
  if (flockRetrying(fd.get(), LOCK_EX | LOCK_NB) == 0)
    return RootLock(std::move(fd));
  if (errno != EWOULDBLOCK)
    return fail(systemError("flock", rootDir));

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail(systemError("fstat", rootDir));
  const pid_t holder = flockHolder(st);
  if (holder == 0 && flockRetrying(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    return RootLock(std::move(fd));  // released while the table was read
  }
  if (holder != 0 && isAncestor(holder)) {
    return fail("root " + rootDir + " is held by jux (pid " + std::to_string(holder) +
                "), an ancestor of this process: a hook cannot change the root of its own run");
  }
  if (onWait)
    onWait(holder);
  // Waiting in short sleeps rather than one blocking flock: a stop raised
  // just before a blocking wait began would go unseen until the holder
  // ended, while a sleep ends at the next look at the stop request at most.
  for (;;) {
    if (stop != nullptr && stop->raised())
      return fail(interruptedError(stop->signal()));
    if (flockRetrying(fd.get(), LOCK_EX | LOCK_NB) == 0)
      return RootLock(std::move(fd));
    if (errno != EWOULDBLOCK)
      return fail(systemError("flock", rootDir));
    const struct timespec pause { 0, kWaitSliceNs };
    ::nanosleep(&pause, nullptr);  // a signal ends it early
  }
}

}  // namespace jux
