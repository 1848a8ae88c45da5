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
// files, links) is made in place; what replaces something is made beside it
// under a temporary name and put in place only by commit(), all at once,
// once everything is staged. Until then the root holds the old files, whole.
// Each change is written to the journal before it is made, or as it is made
// (see journal.cpp), and the journal is the one way back: a transaction that
// ends without finish() hands it to takeBack (way_back.h), the same code a
// later run uses after a kill, so the root is as it was before the
// installation.
class Transaction {
 public:
  // The changes are journaled for the package of that name (empty: a
  // payload laid down without a record); the journal is begun before the
  // first change, so a package refused before it changes nothing leaves no
  // trace.
  explicit Transaction(const Root& root, std::string package = {})
      : root_(root), package_(std::move(package)) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // Without finish(), the changes are rolled back (see rollBack()).
  ~Transaction();

  const Root& root() const { return root_; }
  // What begins every temporary name of the run, after ".jux-" (see
  // TempNames): named in the journal, so that the way back finds the names
  // whose lines a power loss took.
  const std::string& tempTag() const { return tempTag_; }

  // Called before each change to the root: begins the journal, and fails
  // once the journal cannot grow, so that no change is made without its
  // lines.
  Status prepare() { return !journal_ ? beginJournal() : journal_->writable(); }

  // On the running system, before the first change: every entry the payload
  // may make where nothing stands, of a tar type flag, then one sync of
  // them all (see Journal::mayMakeAny), so that no entry made reaches the
  // disk before its name does.
  Status intendToMake(const std::function<void(Journal&)>& nameEach);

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
  // The new record of the package at recordRel is about to be written in
  // the scratch directory fresh in stageRel; aside is where the old one goes
  // while the new one takes its place (see record_writer.h).
  Status willStageRecord(std::string_view stageRel, std::string_view fresh, std::string_view aside,
                         std::string_view recordRel);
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

  // Says in the journal that the run commits, naming the inode of every
  // staged replacement (see Journal::commit).
  Status commitJournal(dev_t recordDev, ino_t recordIno, const std::vector<std::string>& obsolete,
                       bool durable);
  // Puts every staged replacement in place, in the order staged, by
  // exchanging it with what stands there, so the old entry lives on under
  // the temporary name until finish(); where the file system cannot
  // exchange, the old entry is renamed to its aside name first. A failure
  // leaves the rest to the way back.
  Status commit();
  // The new entries and the record are in place: the old entries the
  // commit kept go. After it, nothing is undone.
  void complete();
  // Commits and completes at once, for a payload laid down without a
  // record; the journal goes, with the database directories it made.
  Status commitUnrecorded();
  // The installation has ended: the journal goes.
  Status finish();
  // The run failed: the journal's way back puts the root back as it was.
  // What cannot be put back stays with the journal, for the next run, and
  // the error says why.
  Status rollBack();

 private:
  struct Span {
    uint32_t at;
    uint32_t size;
  };
  // Where the old entry of a staged replacement is once it was put in place.
  enum class OldEntry : uint8_t { AtPlace, UnderTemp, Aside, None };
  struct Staged {
    Span rel;
    TempNames::Name temp;
    bool replacesDirectory;
    OldEntry old = OldEntry::AtPlace;
  };

  Span keep(std::string_view rel);
  bool isExpectedLookup(std::string_view rel) const;
  std::string relOf(Span span) const { return arena_.substr(span.at, span.size); }
  std::string_view viewOf(Span span) const {
    return std::string_view(arena_).substr(span.at, span.size);
  }
  Status putInPlace(Staged& staged, ParentDirectory& parent);
  void removeOld();
  Status beginJournal();

  const Root& root_;
  std::string package_;
  std::string tempTag_ = TempNames::newTag();
  std::optional<Journal> journal_;
  std::string arena_;  // the relative paths, one after another
  std::vector<Staged> staged_;
  // Built when a hard link first asks, of the expected paths when known.
  std::unordered_map<std::string, size_t> stagedIndex_;
  std::optional<PathSet> expectedLookups_;
  bool indexed_ = false;
  std::map<dev_t, Fd> devices_;  // one directory of each, opened for reading
  bool finished_ = false;
};

}  // namespace jux
