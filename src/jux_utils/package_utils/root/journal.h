#pragma once

#include <sys/types.h>
#include <time.h>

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

enum class JournalOperation { Install, Remove };

// The intent record of an installation or a removal: which run changes which package,
// and every change it makes to the root, so that the next run can undo a
// run that was killed (or finish one that had begun to commit). See
// journal.cpp for the protocol.
class Journal {
 public:
  // Starts the journal of an installation (or a removal) of package by this
  // process, making the database directory where it is missing. A removal
  // only ever goes forward.
  static Result<Journal> begin(const Root& root, const std::string& package,
                               JournalOperation operation = JournalOperation::Install);

  Journal(Journal&& other) noexcept;
  Journal& operator=(Journal&&) = delete;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // A run that did not commit has undone its changes by now: its journal
  // goes, with the directories made for it. One that began to commit leaves
  // it for the next run to finish.
  ~Journal();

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
  // A directory this run made.
  void madeDirectory(std::string_view rel) { append('D', {}, rel); }
  // A file or link this run made where nothing stood.
  void madeEntry(std::string_view rel) { append('F', {}, rel); }
  // A replacement of rel under the temporary name beside it, written before
  // the name is made; complete by the time the run commits.
  void staged(std::string_view rel, std::string_view tempName) { append('S', tempName, rel); }

  // The staged replacement of rel, which has that inode, is about to be
  // exchanged with what stands there.
  void exchanging(std::string_view rel, ino_t inode) { append('Y', std::to_string(inode), rel); }

  // From here on the run goes forward: the renames begin. recordId is the
  // device and inode of the new record's scratch directory, so a recovery
  // can tell whether the record was put in place. obsolete are the entries
  // the sweep after the record removes. On the live root the journal is
  // made durable first.
  Status commit(dev_t recordDev, ino_t recordIno, const std::vector<std::string>& obsolete,
                bool durable);

  // A removal is about to start the package's post_remove hook: a run that
  // completes it after a kill must not start the hook a second time. Made
  // durable on the live root.
  Status postRemoveStarted(bool durable);

  // The run ended, well or rolled back: the journal goes.
  Status finish();
  // The run stops without finishing what it began: the journal stays for
  // the next run.
  void keep() { committing_ = true; }

 private:
  Journal(const Root& root, Fd fd);
  void append(char kind, std::string_view field, std::string_view rel);
  void appendLine(std::string_view line);
  bool mapNextChunk();

  const Root* root_;
  std::vector<std::string> madeDirectories_;  // for the journal, outermost first
  Fd fd_;
  char* map_ = nullptr;   // the mapped chunk
  size_t mapOffset_ = 0;  // where it starts in the file
  size_t mapSize_ = 0;
  size_t fileSize_ = 0;  // bytes allocated in the file
  size_t end_ = 0;       // bytes written, from the start of the file
  bool failed_ = false;  // a line could not be written: the journal is incomplete
  bool committing_ = false;
  std::string line_;  // reused
};

// What a journal left by an earlier run says, read back.
struct JournalRecord {
  pid_t pid = 0;
  std::string package;
  bool removal = false;
  bool postRemoveStarted = false;  // a removal had started the hook
  struct timespec start {};        // when the run began
  struct Entry {
    char kind;  // 'D', 'F' or 'S'
    std::string rel;
    std::string temp;  // for 'S'
  };
  std::vector<Entry> entries;
  bool committing = false;
  dev_t recordDev = 0;
  ino_t recordIno = 0;
  std::vector<std::string> obsolete;
};

// Reads the journal of the root; nullopt when there is none.
Result<std::optional<JournalRecord>> readJournal(const Root& root);

// Removes the journal file.
Status removeJournal(const Root& root);

// Adds a line to the journal a killed run left, after its last line, for
// the run that completes it.
Status appendToJournal(const Root& root, std::string_view line);

}  // namespace jux
