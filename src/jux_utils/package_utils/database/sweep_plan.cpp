#include "jux_utils/package_utils/database/sweep_plan.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string_view>
#include <unordered_set>

#include "jux_utils/package_utils/database/listed_line_scan.h"
#include "jux_utils/package_utils/database/listed_paths.h"
#include "jux_utils/package_utils/database/name_tail_filter.h"
#include "jux_utils/package_utils/database/root_links.h"
#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/paths.h"
#include "jux_utils/try.h"

namespace jux {

namespace {

// Whether a directory entry of a list may stand in the root as a link
// (lib64/ with lib64 -> usr/lib/x86_64): the directory it names then has
// another name, which no text comparison sees. Asked of every directory
// entry of every other list, so in the fewest calls: a directory opens, and
// a link (or a file) refuses with ENOTDIR; the visitor then looks closer.
bool mayBeLinkInRoot(const Root& root, std::string_view clean) {
  if (!isBelowRoot(clean))
    return false;
  Fd place(root.openRaw(std::string(clean), O_PATH | O_NOFOLLOW | O_DIRECTORY));
  return !place && errno == ENOTDIR;
}

// The entries still to be decided, as cleaned texts. Most stored paths are
// clean already: those are looked up as views of the caller's entries, which
// must stay unchanged while the candidates live; only the others are copied.
class Candidates {
 public:
  Candidates(const std::vector<std::string>& files, const RootLinks& rootLinks)
      : rootLinks_(rootLinks) {
    pending_.reserve(files.size());
    names_.reserve(files.size());
    for (const std::string& file : files) {
      const std::string_view text = cleaned(withoutTrailingSlashes(file), true);
      pending_.insert(text);
      names_.push_back(lastComponent(text));
      if (!isDirectoryEntry(file))
        ways_.insert(text);
    }
    std::sort(names_.begin(), names_.end());
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
  }

  bool nothingPending() const { return pending_.empty(); }

  // Takes the line of another list into account: a candidate of the same
  // text is shared, and a line that may name a candidate's object under
  // another spelling is looked up and its object kept.
  void see(std::string_view line, const Root& root, KeptObjects& kept) {
    const bool directoryEntry = isDirectoryEntry(line);
    const std::string_view text = cleaned(withoutTrailingSlashes(line), false);
    seeWayThrough(text);
    if (rootLinks_.passesThrough(text)) {
      for (const std::string& spelt : rootLinks_.respellings(text))
        seeWayThrough(spelt);
    }
    if (pending_.erase(text) != 0 || !isBelowRoot(text))
      return;
    const std::string rel(text);
    if (std::binary_search(names_.begin(), names_.end(), lastComponent(text)))
      keepObjectOf(rel, directoryEntry, root, kept);
    if (directoryEntry)
      keepWayOfLink(rel, root, kept);
  }

  bool isShared(const std::string& entry) {
    return !pending_.contains(cleaned(withoutTrailingSlashes(entry), false));
  }

  // The candidates' last components, sorted, each once.
  const std::vector<std::string_view>& names() const { return names_; }
  const std::unordered_set<std::string_view>& ways() const { return ways_; }

 private:
  // A line that passes through a candidate listed as no directory (lib/x
  // through lib) reaches its file by it: a link there must stay. A directory
  // entry need not be looked at, since a directory another path still holds
  // something in is never empty when the sweep comes to it.
  void seeWayThrough(std::string_view text) {
    if (ways_.empty())
      return;
    for (size_t slash = text.find('/'); slash != std::string_view::npos;
         slash = text.find('/', slash + 1)) {
      const std::string_view way = text.substr(0, slash);
      if (ways_.erase(way) != 0)
        pending_.erase(way);
    }
  }

  // A directory entry that stands as a link (lib64/, lib64 -> usr/lib/x86_64)
  // reaches the directory at the end of its links: that directory stays, and
  // so does every link on the way (lib in lib64 -> lib -> usr/lib), by its
  // identity or, for a candidate, by its name.
  void keepWayOfLink(const std::string& rel, const Root& root, KeptObjects& kept) {
    std::string place = rel;
    for (int hops = 0; hops < 40; ++hops) {
      Fd link(root.openRaw(place, O_PATH | O_NOFOLLOW));
      struct stat st {};
      if (!link || ::fstat(link.get(), &st) != 0 || !S_ISLNK(st.st_mode))
        break;
      kept.add(st);
      auto next = linkTargetInRoot(link.get(), place);
      if (!next || next->empty() || *next == ".")
        break;
      seeWayThrough(*next + "/");
      if (ways_.erase(*next) != 0)
        pending_.erase(*next);
      place = std::move(*next);
    }
    if (place != rel)
      keepObjectOf(rel, true, root, kept);
  }

  // A directory entry names the directory it resolves to (a trailing "/"
  // follows a link); any other entry names itself, its last link unfollowed.
  void keepObjectOf(const std::string& rel, bool directoryEntry, const Root& root,
                    KeptObjects& kept) {
    struct stat st {};
    if (directoryEntry) {
      Fd dir(root.openRaw(rel, O_PATH | O_DIRECTORY));
      if (dir && ::fstat(dir.get(), &st) == 0)
        kept.add(st);
      return;
    }
    size_t nameAt = 0;
    const int dirFd = parent_.of(root, rel, nameAt);
    if (dirFd >= 0 && ::fstatat(dirFd, rel.c_str() + nameAt, &st, AT_SYMLINK_NOFOLLOW) == 0)
      kept.add(st);
  }

  // keep: the text must outlive the candidates (the entries themselves do).
  std::string_view cleaned(std::string_view path, bool keep) {
    if (isPlainRelativePath(path))
      return path;
    if (keep) {
      kept_.push_back(cleanPath(path));
      return kept_.back();
    }
    scratch_ = cleanPath(path);
    return scratch_;
  }

  const RootLinks& rootLinks_;
  std::deque<std::string> kept_;  // its elements stay where they are
  std::unordered_set<std::string_view> pending_;
  std::vector<std::string_view> names_;  // sorted: a hash set of them took three times the room
  std::unordered_set<std::string_view> ways_;  // pending, and listed as no directory
  std::string scratch_;
  ParentDirectory parent_;
};

// Whether a line of another list can matter to the candidates: it names a
// candidate's last component, or passes through a candidate listed as no
// directory. Fixed before the other lists are read and only read while the
// reading threads put every line to it; the candidates only shrink, so it
// never turns away a line that could still change them.
class MayConcernCandidates {
 public:
  MayConcernCandidates(const Candidates& candidates, const Root& root, const RootLinks& rootLinks)
      : root_(root),
        rootLinks_(rootLinks),
        names_(candidates.names().size()),
        wayNames_(candidates.ways().size()),
        ways_(candidates.ways().begin(), candidates.ways().end()) {
    for (std::string_view name : candidates.names())
      names_.add(name);
    std::sort(ways_.begin(), ways_.end());
    for (std::string_view way : ways_)
      wayNames_.add(lastComponent(way));
  }

  bool operator()(std::string_view line) const {
    std::string_view text = withoutTrailingSlashes(line);
    std::string clean;  // only for the few lines stored unclean
    if (!isPlainRelativePath(text)) {
      clean = cleanPath(text);
      text = clean;
    }
    return names_.mayMatch(text) || passesThroughWay(text) || rootLinks_.passesThrough(text) ||
           (isDirectoryEntry(line) && mayBeLinkInRoot(root_, text));
  }

 private:
  bool passesThroughWay(std::string_view text) const {
    if (ways_.empty())
      return false;
    for (size_t slash = text.find('/'); slash != std::string_view::npos;
         slash = text.find('/', slash + 1)) {
      const std::string_view way = text.substr(0, slash);
      if (wayNames_.mayMatch(way) && std::binary_search(ways_.begin(), ways_.end(), way))
        return true;
    }
    return false;
  }

  const Root& root_;
  const RootLinks& rootLinks_;
  NameTailFilter names_;
  NameTailFilter wayNames_;
  // A sorted copy: the candidates' own set shrinks meanwhile.
  std::vector<std::string_view> ways_;
};

Status seeOtherRecords(Candidates& candidates, const std::string& pkg, Database& database,
                       const RootLinks& rootLinks, KeptObjects& kept) {
  const MayConcernCandidates mayConcern(candidates, database.root(), rootLinks);
  return scanListedLines(
      database, pkg, [&mayConcern](std::string_view line) { return mayConcern(line); },
      [&](std::string_view line, const std::string&) {
        candidates.see(line, database.root(), kept);
        return !candidates.nothingPending();
      });
}

}  // namespace

Result<SweepPlan> planSweep(std::vector<std::string> files, const std::string& pkg,
                            Database& database, const std::vector<std::string>& stillListed) {
  SweepPlan plan;
  const RootLinks rootLinks = RootLinks::of(database.root());
  Candidates candidates(files, rootLinks);
  for (const std::string& line : stillListed) {
    if (candidates.nothingPending())
      break;
    candidates.see(line, database.root(), plan.kept);
  }
  if (!candidates.nothingPending()) {
    TRY(seeOtherRecords(candidates, pkg, database, rootLinks, plan.kept));
  }

  // Decided before anything moves: the candidates view the entries. The
  // list then closes up in place, so that no second list is made of it.
  std::vector<bool> shared(files.size());
  for (size_t i = 0; i < files.size(); ++i)
    shared[i] = candidates.isShared(files[i]);
  size_t kept = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (shared[i])
      continue;
    if (kept != i)
      files[kept] = std::move(files[i]);
    ++kept;
  }
  files.resize(kept);
  plan.files = std::move(files);
  return plan;
}

Result<std::vector<std::string>> withoutSharedPaths(std::vector<std::string> files,
                                                    const std::string& pkg,
                                                    const std::string& rootDir) {
  const Root root = Root::open(rootDir);
  Database database(root);
  auto plan = planSweep(std::move(files), pkg, database, {});
  if (!plan)
    return fail(plan.error());
  return std::move(plan->files);
}

}  // namespace jux
