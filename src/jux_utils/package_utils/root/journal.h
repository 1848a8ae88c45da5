#pragma once

#include <sys/types.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/root/root.h"
#include "jux_utils/sys/fd.h"

namespace jux {

// The hash of a link target that a Q line carries.
uint64_t linkTargetHash(std::string_view target);

// Where a run that changes the root keeps its journal, in the database
// directory.
inline constexpr const char* kJournalPath = "var/lib/jux/journal";

// The second name under which an old entry is kept while the new one takes
// its place, where the file system cannot exchange two names: the temporary
// name of the replacement with this suffix, in the same directory.
inline constexpr std::string_view kAsideSuffix = ".old";
std::string asideNameOf(std::string_view tempName);

enum class JournalOperation { Install, Remove };

// A staged replacement about to be put in place: the journal names the
// inode of the new entry, by which the way back tells which name holds
// which version.
struct JournalExchange {
  std::string_view rel;
  const char* temp;
  ino_t inode;
};

// The intent record of an installation or a removal: which run changes which package,
// and every change it makes to the root, so that the same code can undo a
// run that failed, in the process, or was killed, in the next one (or finish
// one that had begun to commit). See journal.cpp for the protocol.
class Journal {
 public:
  // Starts the journal of an installation (or a removal) of package by this
  // process, making the database directory where it is missing (and noting
  // the levels it made). A removal only ever goes forward.
  static Result<Journal> begin(const Root& root, const std::string& package,
                               JournalOperation operation = JournalOperation::Install);

  Journal(Journal&& other) noexcept;
  Journal& operator=(Journal&&) = delete;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // Undoes nothing: a run that did not end leaves its journal to the way
  // back (see way_back.h).
  ~Journal();

  // The journal could not grow: every change made so far has its lines, and
  // the run must make no further one.
  Status writable() const;

  // The run is about to make rel where nothing stands: a kill during the
  // call that makes it leaves the entry without its D or F line.
  void mayMake(std::string_view rel) { append('P', {}, rel); }
  // The same for a symbolic link, with a hash of its target, by which it is
  // told from an old link of the same name.
  void mayMakeLink(std::string_view rel, std::string_view target) {
    append('Q', std::to_string(linkTargetHash(target)), rel);
  }
  // The same for a hard link to the file of that inode.
  void mayMakeHardLink(std::string_view rel, ino_t inode) {
    append('H', std::to_string(inode), rel);
  }
  // Before the extraction, on the running system: the run may make rel, an
  // entry of that kind (the tar type flag of the member that makes it),
  // where nothing stands. Written for every such path at once and made
  // durable (see makeDurable) before the first is made, so that after a
  // power loss the way back finds what the run made even where the lines
  // written as it was made never reached the disk.
  void mayMakeAny(char kind, std::string_view rel) { append('I', std::string_view(&kind, 1), rel); }
  // With the I lines: every temporary name of the run begins with ".jux-"
  // and the tag (see TempNames).
  void tempNamesBeginWith(std::string_view tag) { appendLine("tag " + std::string(tag) + "\n"); }
  // Writes the lines so far to disk, and the journal's name with them.
  Status makeDurable();
  // A directory this run made.
  void madeDirectory(std::string_view rel) { append('D', {}, rel); }
  // A file or link this run made where nothing stood.
  void madeEntry(std::string_view rel) { append('F', {}, rel); }
  // A replacement of rel under the temporary name beside it, written before
  // the name is made; complete by the time the run commits.
  void staged(std::string_view rel, std::string_view tempName) { append('S', tempName, rel); }
  // The new record of the package at recordRel is about to be written in
  // the scratch directory fresh in stageRel, and the old one may be moved
  // to aside there; written before the scratch is made. The names hold no
  // blank.
  void stagingRecord(std::string_view stageRel, std::string_view fresh, std::string_view aside,
                     std::string_view recordRel);

  // From here on the run goes forward: the renames begin. recordId is the
  // device and inode of the new record's scratch directory, so a recovery
  // can tell whether the record was put in place; exchanges are the staged
  // replacements, in the order they are put in place; obsolete are the
  // entries the sweep after the record removes. On the live root the
  // journal is made durable first, so every name the renames use is on disk
  // before them.
  Status commit(dev_t recordDev, ino_t recordIno, const std::vector<JournalExchange>& exchanges,
                const std::vector<std::string>& obsolete, bool durable);

  // The run ended: the journal goes. With unrecorded, nothing was recorded,
  // and the database directories the journal made go with it.
  Status finish(bool unrecorded = false);
  // The way back has taken over: the journal is no longer written.
  void close();
  // A removal is about to start the package's post_remove hook: a run that
  // completes it after a kill must not start the hook a second time. Made
  // durable on the live root.
  Status postRemoveStarted(bool durable);

 private:
  Journal(const Root& root, Fd fd);
  void append(char kind, std::string_view field, std::string_view rel);
  void appendLine(std::string_view line);
  bool mapNextChunk();
  void growFailed();
  Status syncLines();

  const Root* root_;
  std::vector<std::string> madeDirectories_;  // for the journal, outermost first
  Fd fd_;
  char* map_ = nullptr;   // the mapped chunk
  size_t mapOffset_ = 0;  // where it starts in the file
  size_t mapSize_ = 0;
  size_t fileSize_ = 0;      // bytes allocated in the file
  size_t end_ = 0;           // bytes written, from the start of the file
  bool failed_ = false;      // the file could not grow: no room is kept for more lines
  bool lost_ = false;        // a line did not fit: the journal is incomplete
  int failedCode_ = ENOSPC;  // why the file could not grow
  std::string line_;         // reused
};

// What a journal left by an earlier run says, read back.
struct JournalRecord {
  pid_t pid = 0;
  std::string package;
  bool removal = false;
  bool postRemoveStarted = false;  // a removal had started the hook
  struct timespec start {};        // when the run began
  std::string tempTag;             // what begins its temporary names, after ".jux-"
  struct Entry {
    char kind;  // 'I', 'P', 'Q', 'H', 'D', 'F', 'S' or 'X'
    std::string rel;
    // for 'S' and 'X'; the hash or inode for 'Q' and 'H'; the type flag for 'I'
    std::string temp;
    ino_t inode = 0;  // for 'X': the new entry's
  };
  std::vector<Entry> entries;
  // The levels of the database directory the run made, outermost first.
  std::vector<std::string> databaseDirs;
  // Where the new record was staged ('R'): the stage directory, the
  // scratch names in it and the record's place; empty when it never was.
  std::string recordStage;
  std::string recordFresh;
  std::string recordAside;
  std::string recordRel;
  bool committing = false;
  dev_t recordDev = 0;
  ino_t recordIno = 0;
  std::vector<std::string> obsolete;
};

// Reads the journal of the root; nullopt when there is none.
Result<std::optional<JournalRecord>> readJournal(const Root& root);

// Removes the journal file.
Status removeJournal(const Root& root);
// Removes the levels of the database directory the run made, as far as they
// are empty: for a run that ended with nothing recorded, in its own process
// (another run may hold them open already).
void removeDatabaseLevels(const Root& root, const JournalRecord& record);

// Adds a line to the journal a killed run left, after its last line, for
// the run that completes it.
Status appendToJournal(const Root& root, std::string_view line);

}  // namespace jux
