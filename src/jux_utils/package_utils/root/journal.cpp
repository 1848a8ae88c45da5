#include "jux_utils/package_utils/root/journal.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>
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
//   remove              only for a removal, which has no other lines
//   M <rel>             a level of the database directory the run made
//   post_remove started the removal is about to start its post_remove hook
//   tag <tag>           on the running system, before the I lines: what
//                       begins every temporary name of the run, after ".jux-"
//   I <type> <rel>      on the running system, before the extraction: the run
//                       may make rel, of that tar type flag, where nothing
//                       stands; every such line is durable before the first
//                       entry is made
//   P <rel>             the run is about to make rel where nothing stands
//   Q <hash> <rel>      the same for a symbolic link whose target has that hash
//   H <ino> <rel>       the same for a hard link to the file of that inode
//   D <rel>             a directory the run made
//   F <rel>             a file or link the run made where nothing stood
//   S <temp> <rel>      a replacement of rel under the temporary name temp
//                       in rel's directory; complete by the time of C
//   R <stage> <fresh> <aside> <record>
//                       the new record of <record> is staged in the scratch
//                       directory <fresh> of <stage>; <aside> is where the
//                       old record goes while the new one takes its place
//   C <dev> <ino>       the run commits: the new record is complete in a
//                       scratch directory of that device and inode
//   X <ino> <temp> <rel>  after C: the replacement of rel under temp, inode
//                       ino, is put in place, in the order of these lines
//   O <entry>           an entry the obsolete sweep removes (after C)
//   E                   the end of the commit line group
//
// D and F lines are written after the change they name was made, so such a
// line never names something that is not the run's. A kill lands most often
// inside the call that makes an entry, which completes in the kernel before
// the process dies: the P line before it names the entry, and the way back
// removes an entry named only by a P line when it is what the run would have
// made by then (an empty directory, or an empty file only its owner may
// read, a link to the target the Q line's hash names, a hard link to the
// inode the H line names) and changed since the run began. S and R lines are
// written before the names they give are made: such names are the run's own
// whatever happens. Lines go to a shared mapping of the file: they are in
// the page cache the moment they are written, and survive a killed process
// without a system call per line. The unwritten rest of the file is zeros.
//
// A power loss is another matter: the lines are on disk only once synced,
// and the entries they name may reach it first. On the running system the
// extraction therefore writes an I line for every entry of its plan that it
// may make where nothing stands, and syncs the journal once, before it makes
// the first. Whatever later lines were lost, the way back of a run that had
// not committed removes an entry an I line names when it is of that kind and
// was born during the run (or, where the file system keeps no birth time,
// changed since it began), a file only while it has no other name, and a
// directory only while it is empty: what stood before the run is older than
// the journal, and a directory that stood is not named at all. The run's
// temporary names all begin with the tag of its header, and before the
// commit they hold only what the run made: those in the directories of the
// I lines go too.
//
// Each replacement is put in place by exchanging the two names, so the old
// entry lives on under the temporary name; where the file system cannot
// exchange, the old entry is first renamed to its aside name (asideNameOf the
// temporary one) and the new one then renamed into place. The record goes
// the same way, with the aside name of its R line. Every name either
// step uses is in the journal before the first rename, and the inodes of the
// X lines tell afterwards which name holds the new entry and which the old,
// whatever step a kill came in.
//
// What a run that did not end leaves is taken back, or finished, by the way
// back (way_back.cpp), from these lines alone: in the process that failed,
// and in the next run after a kill (recovery.cpp). Without a complete C
// group, nothing was renamed yet: it removes every S temp, the record's
// scratch, every F entry and every D directory (last first, only when
// empty); the failed run itself then removes the M levels, once the journal
// is gone (a later run leaves them: it may hold them open). With one, the record
// decides: when the record directory is the one C names, the run had put
// everything in place, so the old entries still under temporary or aside
// names go and the O entries are swept; otherwise each old entry goes back
// to its place, last first, and the run is undone as above. An old entry
// that cannot be put back stays under its name, with the journal, for the
// next run to finish. A removal always goes forward: the rest of the
// package's files are swept, its hook runs and its record goes. Either way
// the journal is removed last. On the running system the commit group is
// synced (msync and fsync) before the first rename, after the payload
// itself, so that after a power loss the journal says commit only when the
// new files are on disk, and names every place an old entry may be.

namespace {

// The journal grows by chunks, small at first (most installations write a
// few kilobytes), doubling up to the largest.
constexpr size_t kFirstChunk = 16 * 1024;
// Mapped pages count in the run's memory: a larger chunk buys fewer maps,
// which cost little next to the lines.
constexpr size_t kLargestChunk = 256 * 1024;
// The longest line of a change: a kind, a number, a temporary name and a
// path shorter than PATH_MAX.
constexpr size_t kRoomForALine = PATH_MAX + 128;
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
      lost_(other.lost_),
      failedCode_(other.failedCode_) {}

Journal::~Journal() {
  close();
}

void Journal::close() {
  if (map_ != nullptr)
    ::munmap(map_, mapSize_);
  map_ = nullptr;
  fd_.reset();
}

namespace {

// The levels of the database directory that are missing, outermost first.
std::vector<std::string> missingLevels(const Root& root) {
  std::vector<std::string> missing;
  for (std::string level = kInstalledDir; !level.empty();) {
    if (Fd(root.openRaw(level, O_PATH | O_DIRECTORY)) || errno != ENOENT)
      break;
    missing.insert(missing.begin(), level);
    const size_t slash = level.rfind('/');
    level.resize(slash == std::string::npos ? 0 : slash);
  }
  return missing;
}

// Removes the levels of the database directory a run made, innermost first,
// as far as they are empty.
void removeDatabaseLevels(const Root& root, const std::vector<std::string>& levels) {
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    if (const int code = root.unlinkEntry(*it, AT_REMOVEDIR); code != 0 && code != ENOENT)
      break;
  }
}

}  // namespace

// The database directory, installed/ included, is made here, before the
// first change: the record's directory then needs no level of its own, and
// the levels a run made are in its journal, so that a run that records
// nothing leaves none of them.
Result<Journal> Journal::begin(const Root& root, const std::string& package,
                               JournalOperation operation) {
  std::vector<std::string> made = missingLevels(root);
  auto madeDirs = root.makeDirectories(kInstalledDir, 0755);
  if (!madeDirs) {
    removeDatabaseLevels(root, made);
    return fail(madeDirs.error());
  }
  Fd fd(root.openRaw(kJournalPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  if (!fd) {
    const int code = errno;
    removeDatabaseLevels(root, made);
    return fail(root.error("create", kJournalPath, code));
  }
  Journal journal(root, std::move(fd));
  journal.madeDirectories_ = std::move(made);
  if (!journal.mapNextChunk()) {
    const int code = errno;
    (void)journal.finish(true);
    return fail(root.error("write", kJournalPath, code));
  }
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
  for (const std::string& level : journal.madeDirectories_)
    journal.append('M', {}, level);
  return journal;
}

void Journal::stagingRecord(std::string_view stageRel, std::string_view fresh,
                            std::string_view aside, std::string_view recordRel) {
  line_.assign("R ");
  line_.append(stageRel).append(" ").append(fresh).append(" ").append(aside);
  line_.append(" ").append(recordRel).append("\n");
  appendLine(line_);
}

Status Journal::writable() const {
  if (failed_)
    return fail(root_->error("write", kJournalPath, failedCode_));
  return {};
}

void Journal::growFailed() {
  if (!failed_)
    failedCode_ = errno != 0 ? errno : ENOSPC;
  failed_ = true;
}

// The file grows a chunk at a time; only the chunk being written is mapped.
// The chunk's blocks are written out as zeros first: a store into a mapped
// hole of a full file system would kill the process, where a write reports
// the full disk. A new chunk is mapped while the old one still has room for
// two of the longest lines, so that no line waits for the file to grow
// between a change and its line. Chunks overlap, from the page of the end on, so the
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

// A new chunk is mapped while the old one still has room for two of the
// longest lines: once the file cannot grow, the lines of the change being
// made (the P line before it, the F line after it) still fit, and the run is
// stopped before its next change (see writable()). A line that no longer
// fits is lost, and the commit group that would hold it is never ended.
void Journal::appendLine(std::string_view line) {
  if (map_ == nullptr)
    return;
  // A longer line (an obsolete entry of an old files list, say) maps more.
  for (int tries = 0; mapSize_ - (end_ - mapOffset_) < line.size(); ++tries) {
    if (failed_ || tries == 8 || !mapNextChunk()) {
      growFailed();
      lost_ = true;
      return;
    }
  }
  std::memcpy(map_ + (end_ - mapOffset_), line.data(), line.size());
  end_ += line.size();
  if (!failed_ && mapSize_ - (end_ - mapOffset_) < 2 * kRoomForALine && !mapNextChunk())
    growFailed();
}

Status Journal::commit(dev_t recordDev, ino_t recordIno,
                       const std::vector<JournalExchange>& exchanges,
                       const std::vector<std::string>& obsolete, bool durable) {
  TRY(writable());
  appendLine("C " + std::to_string(recordDev) + " " + std::to_string(recordIno) + "\n");
  for (const JournalExchange& exchange : exchanges) {
    line_.assign("X ");
    line_.append(std::to_string(exchange.inode)).append(" ").append(exchange.temp);
    line_.append(" ").append(exchange.rel).append("\n");
    appendLine(line_);
  }
  for (const std::string& entry : obsolete)
    append('O', {}, entry);
  if (lost_)
    return fail(root_->error("write", kJournalPath, failedCode_));
  appendLine("E\n");
  if (lost_)
    return fail(root_->error("write", kJournalPath, failedCode_));
  if (durable)
    return syncLines();
  return {};
}

Status Journal::postRemoveStarted(bool durable) {
  appendLine("post_remove started\n");
  if (failed_)
    return fail(root_->error("write", kJournalPath, ENOSPC));
  if (durable)
    return syncLines();
  return {};
}

Status Journal::syncLines() {
  if (map_ == nullptr)
    return fail(root_->error("fsync", kJournalPath, EBADF));
  if (::msync(map_, mapSize_, MS_SYNC) != 0 || ::fsync(fd_.get()) != 0)
    return fail(root_->error("fsync", kJournalPath, errno));
  return {};
}

// The journal was made by this run: its name is durable only once its
// directory is synced too.
Status Journal::makeDurable() {
  if (lost_)
    return fail(root_->error("write", kJournalPath, failedCode_));
  TRY(syncLines());
  Fd dir(root_->openRaw(kDatabaseDir, O_RDONLY | O_DIRECTORY));
  if (!dir || ::fsync(dir.get()) != 0)
    return fail(root_->error("fsync", kDatabaseDir, errno));
  return {};
}

Status Journal::finish(bool unrecorded) {
  close();
  TRY(removeJournal(*root_));
  if (unrecorded)
    removeDatabaseLevels(*root_, madeDirectories_);
  return {};
}

Status removeJournal(const Root& root) {
  const int errorCode = root.unlinkEntry(kJournalPath);
  if (errorCode != 0 && errorCode != ENOENT)
    return fail(root.error("remove", kJournalPath, errorCode));
  return {};
}

void removeDatabaseLevels(const Root& root, const JournalRecord& record) {
  removeDatabaseLevels(root, record.databaseDirs);
}

std::string asideNameOf(std::string_view tempName) {
  return std::string(tempName) + std::string(kAsideSuffix);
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
  if (line.starts_with("tag ")) {
    record.tempTag = line.substr(4);
    return true;
  }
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
  // The first field of the rest, which is then the rest after it.
  auto field = [&rest](std::string_view& value) {
    const size_t space = rest.find(' ');
    if (space == std::string_view::npos)
      return false;
    value = rest.substr(0, space);
    rest.remove_prefix(space + 1);
    return true;
  };
  std::string_view first;
  switch (kind) {
    case 'D':
    case 'F':
    case 'P':
      record.entries.push_back({kind, std::string(rest), {}});
      return true;
    case 'M':
      record.databaseDirs.emplace_back(rest);
      return true;
    case 'I':
    case 'S':
    case 'Q':
    case 'H':
    case 'Y':  // written by earlier versions after E: X without its temp
      if (!field(first))
        return false;
      record.entries.push_back({kind, std::string(rest), std::string(first)});
      return true;
    case 'X': {
      std::string_view temp;
      ino_t inode = 0;
      if (!field(first) || !parseNumber(first, inode) || !field(temp))
        return false;
      record.entries.push_back({kind, std::string(rest), std::string(temp), inode});
      return true;
    }
    case 'R': {
      std::string_view fresh, aside;
      if (!field(first) || !field(fresh) || !field(aside))
        return false;
      record.recordStage = first;
      record.recordFresh = fresh;
      record.recordAside = aside;
      record.recordRel = rest;
      return true;
    }
    case 'C':
      return field(first) && parseNumber(first, record.recordDev) &&
             parseNumber(rest, record.recordIno);
    case 'O':
      record.obsolete.emplace_back(rest);
      return true;
    default:
      return false;
  }
}

// Earlier versions wrote a Y line with the new entry's inode just before
// each exchange: the k-th Y line of a place goes with its k-th S line, and
// the pair makes the X line this version writes.
void readLegacyExchanges(JournalRecord& record) {
  std::unordered_map<std::string, std::vector<const std::string*>> temps;
  for (const JournalRecord::Entry& entry : record.entries) {
    if (entry.kind == 'S')
      temps[entry.rel].push_back(&entry.temp);
  }
  std::unordered_map<std::string, size_t> used;
  for (JournalRecord::Entry& entry : record.entries) {
    if (entry.kind != 'Y')
      continue;
    const auto& list = temps[entry.rel];
    size_t& k = used[entry.rel];
    ino_t inode = 0;
    if (k >= list.size() || !parseNumber(std::string_view(entry.temp), inode)) {
      entry.kind = '?';
      continue;
    }
    entry = {'X', entry.rel, *list[k++], inode};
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
  readLegacyExchanges(record);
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
