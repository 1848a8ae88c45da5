#include "jux_utils/package_utils/root/journal.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "jux_utils/package_utils/root/database_paths.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/try.h"

namespace jux {

// The protocol. A journal is the text file var/lib/jux/journal, made by an
// installation after the root's lock is taken and before the root changes,
// and removed when the installation has ended, whether it succeeded or was
// rolled back. Only one run holds the lock, so there is at most one.
//
//   jux-journal 1
//   pid <pid>
//   package <name>
//   start <sec> <nsec>  when the run began: the journal's own change time
//   remove              only for a removal, which has no other lines but
//   post_remove started the removal is about to start its post_remove hook
//   P <rel>             the run is about to make rel where nothing stands
//   Q <hash> <rel>      the same for a symbolic link whose target has that hash
//   H <ino> <rel>       the same for a hard link to the file of that inode
//   D <rel>             a directory the run made
//   F <rel>             a file or link the run made where nothing stood
//   S <temp> <rel>      a replacement of rel under the temporary name temp
//                       in rel's directory; complete by the time of C
//   C <dev> <ino>       the run commits: the new record is complete in a
//                       scratch directory of that device and inode
//   O <entry>           an entry the obsolete sweep removes (after C)
//   E                   the end of the commit line group
//   Y <ino> <rel>       after E: the replacement of rel, inode ino, is about
//                       to be exchanged with what stands there, which then
//                       lives under the temporary name until the run ends
//
// D and F lines are written after the change they name was made, so such a
// line never names something that is not the run's. A kill lands most often
// inside the call that makes an entry, which completes in the kernel before
// the process dies: the P line before it names the entry, and the recovery
// removes an entry named only by a P line when it is what the run would have
// made by then (an empty directory, or an empty file only its owner may
// read, a link to the target the Q line's hash names, a hard link to the
// inode the H line names) and changed since the run began. S lines are written before the temporary
// name is made: such names are the run's own whatever happens. Lines go to a shared mapping of the
// file: they are in the page cache the moment they are written, and survive a killed process
// without a system call per line. The unwritten rest of the file is zeros.
//
// A run that finds a journal (see recovery.cpp) undoes what it lists when no
// complete C group is there: removes every S temp, every F entry and every
// D directory (last first, only when empty). With a complete C group, the
// record decides: when the record directory is the one C names, the run had
// put everything in place, so the old entries still under S temps go and the
// O entries are swept; otherwise every entry whose place now holds the inode
// its Y line names is exchanged back, the other temps go, and the run is
// undone as above. The inode, not a line after the exchange, tells: a kill
// lands most often inside the call itself. A
// removal always goes forward: the rest of the package's files are swept,
// its hook runs and its record goes. Either way the journal is removed last.
// On the running system the commit group is synced (msync and fsync) before
// the first rename, after the payload itself, so that after a power loss
// the journal says commit only when the new files are on disk.

namespace {

// The journal grows by chunks, small at first (most installations write a
// few kilobytes), doubling up to the largest.
constexpr size_t kFirstChunk = 16 * 1024;
// Mapped pages count in the run's memory: a larger chunk buys fewer maps,
// which cost little next to the lines.
constexpr size_t kLargestChunk = 256 * 1024;
// The longest line: a kind, a temporary name and a path of PATH_MAX.
constexpr size_t kRoomForALine = 8192;
constexpr std::string_view kMagic = "jux-journal 1\n";

}  // namespace

Journal::Journal(const Root& root, Fd fd) : root_(&root), fd_(std::move(fd)) {}

Journal::Journal(Journal&& other) noexcept
    : root_(other.root_),
      madeDirectories_(std::move(other.madeDirectories_)),
      fd_(std::move(other.fd_)),
      map_(std::exchange(other.map_, nullptr)),
      mapOffset_(other.mapOffset_),
      mapSize_(other.mapSize_),
      fileSize_(other.fileSize_),
      end_(other.end_),
      failed_(other.failed_),
      committing_(other.committing_) {}

Journal::~Journal() {
  if (fd_ && !committing_) {
    (void)finish();
    for (auto it = madeDirectories_.rbegin(); it != madeDirectories_.rend(); ++it) {
      if (root_->unlinkEntry(*it, AT_REMOVEDIR) != 0)
        break;
    }
    return;
  }
  if (map_ != nullptr)
    ::munmap(map_, mapSize_);
}

namespace {

// The levels of the database directory that are missing, outermost first.
std::vector<std::string> missingLevels(const Root& root) {
  std::vector<std::string> missing;
  for (std::string level = kDatabaseDir; !level.empty();) {
    if (Fd(root.openRaw(level, O_PATH | O_DIRECTORY)) || errno != ENOENT)
      break;
    missing.insert(missing.begin(), level);
    const size_t slash = level.rfind('/');
    level.resize(slash == std::string::npos ? 0 : slash);
  }
  return missing;
}

}  // namespace

Result<Journal> Journal::begin(const Root& root, const std::string& package,
                               JournalOperation operation) {
  std::vector<std::string> made = missingLevels(root);
  TRY(root.makeDirectories(kDatabaseDir, 0755));
  Fd fd(root.openRaw(kJournalPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  if (!fd)
    return fail(root.error("create", kJournalPath, errno));
  Journal journal(root, std::move(fd));
  journal.madeDirectories_ = std::move(made);
  if (!journal.mapNextChunk())
    return fail(root.error("write", kJournalPath, errno));
  journal.appendLine(kMagic);
  journal.appendLine("pid " + std::to_string(::getpid()) + "\n");
  journal.appendLine("package " + package + "\n");
  // The file system's own clock, which stamps what the run makes.
  struct stat born {};
  ::fstat(journal.fd_.get(), &born);
  journal.appendLine("start " + std::to_string(born.st_ctim.tv_sec) + " " +
                     std::to_string(born.st_ctim.tv_nsec) + "\n");
  if (operation == JournalOperation::Remove)
    journal.appendLine("remove\n");
  return journal;
}

// The file grows a chunk at a time; only the chunk being written is mapped.
// The chunk's blocks are written out as zeros first: a store into a mapped
// hole of a full file system would kill the process, where a write reports
// the full disk. A new chunk is mapped while the old one still has room for
// the longest line, so that no line waits for the file to grow between a
// change and its line. Chunks overlap, from the page of the end on, so the
// lines stay one after another.
bool Journal::mapNextChunk() {
  constexpr size_t kPage = 4096;
  const size_t size = mapSize_ == 0 ? kFirstChunk : std::min(mapSize_ * 2, kLargestChunk);
  const size_t offset = end_ / kPage * kPage;
  if (offset + size > fileSize_) {
    // Written from one block of zeros that is never allocated.
    static constexpr char kZeros[64 * 1024] = {};
    const size_t grow = offset + size - fileSize_;
    for (size_t done = 0; done < grow;) {
      const ssize_t n = ::pwrite(fd_.get(), kZeros, std::min(sizeof kZeros, grow - done),
                                 static_cast<off_t>(fileSize_ + done));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      done += static_cast<size_t>(n);
    }
    fileSize_ = offset + size;
  }
  void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(),
                    static_cast<off_t>(offset));
  if (at == MAP_FAILED)
    return false;
  if (map_ != nullptr)
    ::munmap(map_, mapSize_);
  map_ = static_cast<char*>(at);
  mapOffset_ = offset;
  mapSize_ = size;
  return true;
}

void Journal::append(char kind, std::string_view field, std::string_view rel) {
  line_.assign(1, kind);
  line_ += ' ';
  if (!field.empty()) {
    line_ += field;
    line_ += ' ';
  }
  line_ += rel;
  line_ += '\n';
  appendLine(line_);
}

void Journal::appendLine(std::string_view line) {
  while (!line.empty() && !failed_) {
    const size_t at = end_ - mapOffset_;
    if (at == mapSize_) {
      if (!mapNextChunk())
        failed_ = true;
      continue;
    }
    const size_t n = std::min(line.size(), mapSize_ - at);
    std::memcpy(map_ + at, line.data(), n);
    end_ += n;
    line.remove_prefix(n);
  }
  if (!failed_ && mapSize_ - (end_ - mapOffset_) < kRoomForALine && !mapNextChunk())
    failed_ = true;
}

Status Journal::commit(dev_t recordDev, ino_t recordIno, const std::vector<std::string>& obsolete,
                       bool durable) {
  if (failed_)
    return fail(root_->error("write", kJournalPath, ENOSPC));
  std::string group = "C " + std::to_string(recordDev) + " " + std::to_string(recordIno) + "\n";
  for (const std::string& entry : obsolete)
    group.append("O ").append(entry).append("\n");
  group += "E\n";
  appendLine(group);
  if (failed_)
    return fail(root_->error("write", kJournalPath, ENOSPC));
  committing_ = true;
  if (durable && (::msync(map_, mapSize_, MS_SYNC) != 0 || ::fsync(fd_.get()) != 0))
    return fail(root_->error("fsync", kJournalPath, errno));
  return {};
}

Status Journal::postRemoveStarted(bool durable) {
  appendLine("post_remove started\n");
  if (failed_)
    return fail(root_->error("write", kJournalPath, ENOSPC));
  if (durable && (::msync(map_, mapSize_, MS_SYNC) != 0 || ::fsync(fd_.get()) != 0))
    return fail(root_->error("fsync", kJournalPath, errno));
  return {};
}

Status Journal::finish() {
  committing_ = false;
  if (map_ != nullptr) {
    ::munmap(map_, mapSize_);
    map_ = nullptr;
  }
  fd_.reset();
  return removeJournal(*root_);
}

Status removeJournal(const Root& root) {
  const int errorCode = root.unlinkEntry(kJournalPath);
  if (errorCode != 0 && errorCode != ENOENT)
    return fail(root.error("remove", kJournalPath, errorCode));
  return {};
}

namespace {

template <class Number>
bool parseNumber(std::string_view text, Number& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// One line of the journal into the record; false for a line that is not
// one (the tail of a torn write is never one).
bool readLine(std::string_view line, JournalRecord& record, bool& ended) {
  if (line.starts_with("pid "))
    return parseNumber(line.substr(4), record.pid);
  if (line.starts_with("package ")) {
    record.package = line.substr(8);
    return true;
  }
  if (line == "E") {
    ended = true;
    return true;
  }
  if (line == "remove") {
    record.removal = true;
    return true;
  }
  if (line == "post_remove started") {
    record.postRemoveStarted = true;
    return true;
  }
  if (line.starts_with("start ")) {
    const std::string_view rest = line.substr(6);
    const size_t space = rest.find(' ');
    return space != std::string_view::npos &&
           parseNumber(rest.substr(0, space), record.start.tv_sec) &&
           parseNumber(rest.substr(space + 1), record.start.tv_nsec);
  }
  if (line.size() < 2 || line[1] != ' ')
    return false;
  const char kind = line[0];
  std::string_view rest = line.substr(2);
  switch (kind) {
    case 'D':
    case 'F':
    case 'P':
      record.entries.push_back({kind, std::string(rest), {}});
      return true;
    case 'S':
    case 'Q':
    case 'H':
    case 'Y': {
      const size_t space = rest.find(' ');
      if (space == std::string_view::npos)
        return false;
      record.entries.push_back(
          {kind, std::string(rest.substr(space + 1)), std::string(rest.substr(0, space))});
      return true;
    }
    case 'C': {
      const size_t space = rest.find(' ');
      return space != std::string_view::npos &&
             parseNumber(rest.substr(0, space), record.recordDev) &&
             parseNumber(rest.substr(space + 1), record.recordIno);
    }
    case 'O':
      record.obsolete.emplace_back(rest);
      return true;
    default:
      return false;
  }
}

}  // namespace

uint64_t linkTargetHash(std::string_view target) {
  // FNV-1a: the same in every run and build, unlike std::hash.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : target)
    hash = (hash ^ c) * 0x100000001b3ULL;
  return hash;
}

Result<std::optional<JournalRecord>> readJournal(const Root& root) {
  Fd fd(root.openRaw(kJournalPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT)
      return std::optional<JournalRecord>();
    return fail(root.error("open", kJournalPath, errno));
  }
  auto text = readAll(fd.get(), root.pathOf(kJournalPath));
  if (!text)
    return fail(text.error());
  std::string_view rest(*text);
  if (const size_t nul = rest.find('\0'); nul != std::string_view::npos)
    rest = rest.substr(0, nul);
  JournalRecord record;
  if (!rest.starts_with(kMagic))
    return std::optional<JournalRecord>(std::move(record));  // torn before its first line
  rest.remove_prefix(kMagic.size());
  bool ended = false;
  bool sawCommit = false;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    if (lf == std::string_view::npos)
      break;  // a torn last line
    const std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf + 1);
    if (line.starts_with("C "))
      sawCommit = true;
    if (!readLine(line, record, ended))
      break;
  }
  record.committing = sawCommit && ended;
  return std::optional<JournalRecord>(std::move(record));
}

// The journal's lines end where its zeros begin: the line goes there.
Status appendToJournal(const Root& root, std::string_view line) {
  Fd fd(root.openRaw(kJournalPath, O_RDWR | O_NOFOLLOW | O_NONBLOCK));
  if (!fd)
    return fail(root.error("open", kJournalPath, errno));
  auto text = readAll(fd.get(), root.pathOf(kJournalPath));
  if (!text)
    return fail(text.error());
  const size_t end = std::min(text->find('\0'), text->size());
  for (size_t done = 0; done < line.size();) {
    const ssize_t n =
        ::pwrite(fd.get(), line.data() + done, line.size() - done, static_cast<off_t>(end + done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return fail(root.error("write", kJournalPath, n < 0 ? errno : ENOSPC));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace jux
