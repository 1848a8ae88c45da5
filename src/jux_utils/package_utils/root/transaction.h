#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "jux_utils/error.h"
#include "jux_utils/package_utils/root/journal.h"
#include "jux_utils/package_utils/root/root.h"
#include "jux_utils/sys/background_closer.h"
#include "jux_utils/sys/staged_file.h"

namespace jux {

// The changes one installation makes to the root's payload, made so that
// they can be undone as one. What it adds where nothing stood (directories,
// files, links) is made in place and remembered; what replaces something is
// made beside it under a temporary name and put in place only by commit(),
// all at once, once everything is staged. Until then the root holds the old
// files, whole; an object that is destroyed without commit() removes every
// temporary name and everything it made, last first, so the root is as it
// was before the installation. Each change is also written to the journal,
// if there is one, so that the next run can do the same after a kill.
class Transaction {
 public:
  // With journaled, the changes are journaled for the package of that name;
  // the journal is begun before the first change, so a package refused
  // before it changes nothing leaves no trace.
  Transaction(const Root& root, std::string package = {}, bool journaled = false)
      : root_(root), package_(std::move(package)), journaled_(journaled) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  const Root& root() const { return root_; }

  // Called before each change to the root.
  Status prepare() { return journaled_ && !journal_ ? beginJournal() : Status(); }

  // Before each attempt to make an entry in place.
  void willMake(std::string_view rel) {
    if (journal_)
      journal_->mayMake(rel);
  }
  void willMakeLink(std::string_view rel, std::string_view target) {
    if (journal_)
      journal_->mayMakeLink(rel, target);
  }
  void willMakeHardLink(std::string_view rel, ino_t inode) {
    if (journal_)
      journal_->mayMakeHardLink(rel, inode);
  }
  void madeDirectory(std::string_view rel);
  void madeEntry(std::string_view rel);
  // A replacement of rel is about to be made under the temporary name in
  // rel's directory. Journaled before the name is made, so a killed run
  // never leaves a temporary name that its journal does not know.
  void willStage(std::string_view rel, const char* tempName);
  // The replacement is complete; replacesDirectory: an empty directory
  // stands at rel.
  void staged(std::string_view rel, const char* tempName, bool replacesDirectory);
  // The paths that stagedNameOf will be asked for (hard links' targets):
  // only those of the staged entries are indexed, not every replacement.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using PathSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
  void expectLookupsOf(PathSet rels);
  // The temporary name of the replacement staged last for rel, or nullptr.
  const char* stagedNameOf(const std::string& rel);
  // A directory the payload reached (any descriptor of it): the file
  // systems the run writes to are synced on the running system.
  void reached(int dirFd);
  // One syncfs for each file system reached.
  Status syncReached() const;

  // Says in the journal that the run commits (see Journal::commit).
  Status commitJournal(dev_t recordDev, ino_t recordIno, const std::vector<std::string>& obsolete,
                       bool durable);
  // Puts every staged replacement in place, in the order staged, by
  // exchanging it with what stands there, so the old entry lives on under
  // the temporary name until finish(). A failure puts back what was
  // exchanged, and the object then undoes the rest as for any failure.
  Status commit();
  // The new entries and the record are in place: the old entries the
  // commit kept go. After it, nothing is undone.
  void complete();
  // Commits and completes at once, for a payload laid down without a record.
  Status commitUnrecorded();
  // The installation has ended: the journal goes.
  Status finish();

 private:
  struct Span {
    uint32_t at;
    uint32_t size;
  };
  struct Made {
    Span rel;
    bool directory;
  };
  struct Staged {
    Span rel;
    TempNames::Name temp;
    bool replacesDirectory;
    bool exchanged = false;  // the temporary name holds the old entry
  };

  Span keep(std::string_view rel);
  bool isExpectedLookup(std::string_view rel) const;
  std::string relOf(Span span) const { return arena_.substr(span.at, span.size); }
  std::string_view viewOf(Span span) const {
    return std::string_view(arena_).substr(span.at, span.size);
  }
  Status putInPlace(Staged& staged, ParentDirectory& parent);
  void putBack();
  void removeOld();
  void rollback();
  Status beginJournal();

  const Root& root_;
  std::string package_;
  bool journaled_;
  std::optional<Journal> journal_;
  std::string arena_;  // the relative paths, one after another
  std::vector<Made> made_;
  std::vector<Staged> staged_;
  // Built when a hard link first asks, of the expected paths when known.
  std::unordered_map<std::string, size_t> stagedIndex_;
  std::optional<PathSet> expectedLookups_;
  bool indexed_ = false;
  std::map<dev_t, Fd> devices_;  // one directory of each, opened for reading
  bool finished_ = false;
};

}  // namespace jux
