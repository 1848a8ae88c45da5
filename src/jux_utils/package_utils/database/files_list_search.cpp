#include "jux_utils/package_utils/database/files_list_search.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "jux_utils/package_utils/database/listed_line_scan.h"
#include "jux_utils/package_utils/database/listed_objects.h"
#include "jux_utils/package_utils/database/listed_paths.h"
#include "jux_utils/package_utils/database/name_tail_filter.h"
#include "jux_utils/package_utils/database/plain_directories.h"
#include "jux_utils/sys/paths.h"

namespace jux {

namespace {

// The listed path cleaned, without its trailing "/"; scratch holds it when
// the line is not clean already.
std::string_view cleanedLine(std::string_view line, std::string& scratch) {
  const std::string_view text = withoutTrailingSlashes(line);
  if (isPlainRelativePath(text))
    return text;
  scratch = cleanPath(text);
  return scratch;
}

// The name the directory a path resolves to has in the root (java-17 for
// jvm/default-jvm -> java-17), as the kernel tells it; empty when it
// cannot.
std::string resolvedDirectoryName(const Root& root, std::string_view clean) {
  Fd dir(root.openRaw(std::string(clean), O_PATH | O_DIRECTORY));
  if (!dir)
    return {};
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(dir.get());
  const ssize_t size = ::readlink(link.c_str(), target, sizeof target);
  if (size <= 0 || static_cast<size_t>(size) == sizeof target)
    return {};
  return std::string(lastComponent(std::string_view(target, static_cast<size_t>(size))));
}

// An asked path's name in the directory its parent resolves to, and the
// asked paths naming that entry.
struct NamedEntry {
  std::string name;
  std::vector<size_t> indices;
};

// What one reading thread has looked up in the root, and the answer for the
// directory of the last line it looked at: lines of one directory come
// together.
struct LineLookups {
  LineLookups(const Root& root, const PathTextSet* mounts) : objects(root), plain(root, mounts) {}

  ListedObjects objects;
  PlainDirectories plain;
  bool asked = false;
  std::string dir;
  bool unknown = false;                            // dir is not known to be plain
  const std::vector<NamedEntry>* named = nullptr;  // the asked entries in dir
};

// The paths asked about, each as its text and as what it names in the root:
// a directory's path the directory it resolves to, any other path the entry
// of its name in the directory its parent resolves to. Fixed before the
// lists are read, and only read while the reading threads put every line to
// it.
class AskedPaths {
 public:
  AskedPaths(const std::vector<std::string>& entries, const Root& root)
      : same_(entries.size()), filter_(entries.size() * 2) {
    ListedObjects objects(root);
    std::unordered_map<ObjectId, std::string, ObjectIdHash> parentTexts;
    std::string scratch;
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::string& entry = entries[i];
      byText_[entry].push_back(i);
      filter_.add(lastComponent(withoutTrailingSlashes(entry)));
      const std::string_view clean = cleanedLine(entry, scratch);
      if (!isBelowRoot(clean)) {
        someUnresolved_ = true;
        continue;
      }
      const RelativeParts parts = splitRelative(clean);
      const auto parent = objects.directory(parts.dir);
      if (parent) {
        addEntry(*parent, clean.substr(parts.nameAt), i);
        parentTexts.emplace(*parent, parts.dir);
      }
      if (!isDirectoryEntry(entry)) {
        someUnresolved_ |= !parent;
        continue;
      }
      // A directory asked about through a link (bin/ with bin -> usr/bin)
      // is the directory, and the link, which a package may list, too.
      const auto dir = objects.directory(clean);
      someUnresolved_ |= !dir;
      if (dir) {
        auto& naming = byObject_[*dir];
        if (naming.empty() || naming.back() != i)
          naming.push_back(i);
        addDirectoryName(lastComponent(clean));
        addDirectoryName(resolvedDirectoryName(root, clean));
      }
    }
    // Every list is in place now: what entry i names stays where it is.
    for (auto& [parent, named] : byEntry_) {
      for (NamedEntry& entry : named) {
        for (size_t i : entry.indices) {
          if (!isDirectoryEntry(entries[i]))
            same_[i] = &entry.indices;
        }
      }
    }
    for (auto& [dir, indices] : byObject_) {
      for (size_t i : indices)
        same_[i] = &indices;
    }
    spellParentsPlainly(root, objects, parentTexts);
  }

  const PathTextSet* mountPoints() const { return mounts_ ? &*mounts_ : nullptr; }
  // What every line that concerns an asked path passes, however it is spelt.
  const NameTailFilter& filter() const { return filter_; }

  bool empty() const { return byText_.empty(); }

  // Whether the line names an asked path, as written or in the root; run on
  // the reading threads for every line. A line written as an asked path
  // names what that path names, so while every asked path names something
  // in the root the lookup answers for the text too: the texts are compared
  // only when one names nothing.
  bool concerns(std::string_view line, LineLookups& lookups) const {
    if (!filter_.mayMatch(line))
      return false;
    if (someUnresolved_ && asListed(line) != nullptr)
      return true;
    return namingSameObject(line, lookups) != nullptr;
  }

  // The entries asked as the line is written.
  const std::vector<size_t>* asListed(std::string_view line) const {
    auto found = byText_.find(line);
    return found == byText_.end() ? nullptr : &found->second;
  }

  // The entries naming what the line names, looked up in the root. A line
  // in the directory of the line before costs no lookup.
  const std::vector<size_t>* namingSameObject(std::string_view line, LineLookups& lookups) const {
    if (isDirectoryEntry(line))
      return namingSameDirectory(line, lookups.objects);
    if (auto named = namingInPlainDirectory(line, lookups))
      return *named;
    ListedObjects& objects = lookups.objects;
    std::string scratch;
    const size_t slash = line.rfind('/');
    std::string_view dir =
        slash == std::string_view::npos ? std::string_view() : line.substr(0, slash);
    std::string_view name = line.substr(slash == std::string_view::npos ? 0 : slash + 1);
    const bool clean = isPlainName(name) &&
                       (dir.empty() || dir == objects.lastDirectory() || isPlainRelativePath(dir));
    if (!clean) {
      const std::string_view cleaned = cleanedLine(line, scratch);
      if (!isBelowRoot(cleaned))
        return nullptr;
      const RelativeParts parts = splitRelative(cleaned);
      dir = parts.dir;
      name = cleaned.substr(parts.nameAt);
    }
    const auto parent = objects.directory(dir);
    if (!parent)
      return nullptr;
    auto found = byEntry_.find(*parent);
    if (found == byEntry_.end())
      return nullptr;
    for (const NamedEntry& entry : found->second) {
      if (entry.name == name)
        return &entry.indices;
    }
    return nullptr;
  }

  // The entries naming what entry i names, itself among them.
  const std::vector<size_t>* namingSameObjectAs(size_t i) const { return same_[i]; }

 private:
  // The same for a line whose directory is plain or missing, told from
  // the listings: a plain directory names an asked path's parent only when
  // it is spelt as that parent's plain spelling. nullopt when the listings
  // cannot tell (a link or a mount point on the way, say).
  std::optional<const std::vector<size_t>*> namingInPlainDirectory(std::string_view line,
                                                                   LineLookups& lookups) const {
    if (!mounts_)
      return std::nullopt;
    const size_t slash = line.rfind('/');
    if (slash == 0)
      return std::nullopt;
    const std::string_view dir =
        slash == std::string_view::npos ? std::string_view() : line.substr(0, slash);
    const std::string_view name = line.substr(slash == std::string_view::npos ? 0 : slash + 1);
    if (name.empty() || name == "." || name == "..")
      return std::nullopt;
    if (!lookups.asked || dir != lookups.dir) {
      lookups.asked = true;
      lookups.dir.assign(dir);
      lookups.named = nullptr;
      const auto reach = lookups.plain.reach(dir);
      lookups.unknown = reach == PlainDirectories::Reach::Unknown;
      if (reach == PlainDirectories::Reach::Plain) {
        const auto found = byPlainParent_.find(dir);
        if (found != byPlainParent_.end())
          lookups.named = found->second;
      }
    }
    // A line of a name no asked path has names none of them, whatever its
    // directory is; the others are looked up.
    if (lookups.unknown)
      return names_.contains(name) ? std::nullopt : std::optional(nullptr);
    if (lookups.named == nullptr)
      return nullptr;
    for (const NamedEntry& entry : *lookups.named) {
      if (entry.name == name)
        return &entry.indices;
    }
    return nullptr;
  }

  // Finds the plain spelling of every asked path's parent: the path itself
  // when it is plain, else the path the kernel gives the directory, checked
  // to be plain and to be that directory. Without one for each, no line is
  // answered from the listings.
  void spellParentsPlainly(const Root& root, ListedObjects& objects,
                           const std::unordered_map<ObjectId, std::string, ObjectIdHash>& texts) {
    mounts_ = mountPointsInside(root);
    if (!mounts_)
      return;
    PlainDirectories plain(root, &*mounts_);
    for (const auto& [parent, named] : byEntry_) {
      const auto text = texts.find(parent);
      std::optional<std::string> spelling;
      if (text != texts.end())
        spelling = plainSpelling(root, text->second, parent, plain, objects);
      if (!spelling) {
        mounts_.reset();
        byPlainParent_.clear();
        return;
      }
      byPlainParent_.emplace(std::move(*spelling), &named);
      for (const NamedEntry& entry : named)
        names_.insert(entry.name);
    }
  }

  static std::optional<std::string> plainSpelling(const Root& root, const std::string& dir,
                                                  const ObjectId& id, PlainDirectories& plain,
                                                  ListedObjects& objects) {
    const auto reach = plain.reach(dir);
    if (reach == PlainDirectories::Reach::Plain)
      return dir;
    if (reach == PlainDirectories::Reach::Missing)
      return std::nullopt;
    Fd fd(root.openRaw(dir, O_PATH | O_DIRECTORY));
    if (!fd)
      return std::nullopt;
    auto spelling = pathInRoot(root, fd.get());
    if (!spelling || plain.reach(*spelling) != PlainDirectories::Reach::Plain ||
        objects.directory(*spelling) != id)
      return std::nullopt;
    return spelling;
  }

  const std::vector<size_t>* namingSameDirectory(std::string_view line,
                                                 ListedObjects& objects) const {
    if (byObject_.empty())
      return nullptr;
    std::string scratch;
    const std::string_view clean = cleanedLine(line, scratch);
    if (!directoryNames_.contains(lastComponent(clean)) || !isBelowRoot(clean))
      return nullptr;
    const auto dir = objects.directory(clean);
    if (!dir)
      return nullptr;
    auto found = byObject_.find(*dir);
    return found == byObject_.end() ? nullptr : &found->second;
  }

  void addEntry(const ObjectId& parent, std::string_view name, size_t i) {
    auto& named = byEntry_[parent];
    for (NamedEntry& entry : named) {
      if (entry.name == name) {
        if (entry.indices.back() != i)
          entry.indices.push_back(i);
        return;
      }
    }
    named.push_back({std::string(name), {i}});
  }

  void addDirectoryName(std::string_view name) {
    if (name.empty())
      return;
    directoryNames_.emplace(name);
    filter_.add(name);
  }

  std::unordered_map<std::string_view, std::vector<size_t>> byText_;
  std::unordered_map<ObjectId, std::vector<NamedEntry>, ObjectIdHash> byEntry_;
  std::unordered_map<ObjectId, std::vector<size_t>, ObjectIdHash> byObject_;
  std::vector<const std::vector<size_t>*> same_;
  bool someUnresolved_ = false;  // an asked path that names nothing in the root
  PathTextSet directoryNames_;
  NameTailFilter filter_;
  // Set only when every parent in byEntry_ has its plain spelling there.
  std::optional<PathTextSet> mounts_;
  std::unordered_map<std::string, const std::vector<NamedEntry>*, PathTextHash, std::equal_to<>>
      byPlainParent_;
  PathTextSet names_;  // of the entries in byEntry_
};

void addOwner(std::vector<PathOwner>& owners, const std::string& pkg, std::string_view listedAs) {
  if (!owners.empty() && owners.back().pkg == pkg) {
    if (listedAs.empty())
      owners.back().listedAs.clear();  // the record lists it as asked too
    return;
  }
  owners.push_back({pkg, std::string(listedAs)});
}

}  // namespace

bool FilesListSearch::contains(const std::string& pkg, std::string_view entry) {
  return database_.openFiles(pkg, reader_) && reader_.skipToLine(entry);
}

// Most lines are passed over by their name's tail on the reading threads;
// the rest are looked up among the entries there too, as written and then in
// the root, so only the lines naming an entry come back.
Result<std::vector<std::vector<PathOwner>>> FilesListSearch::ownersOf(
    const std::vector<std::string>& names, const std::vector<std::string>& entries,
    std::vector<std::string>* damaged) {
  std::vector<std::vector<PathOwner>> owners(entries.size());
  const Root& root = database_.root();
  const AskedPaths asked(entries, root);
  if (asked.empty())
    return owners;
  const auto makeTest = [&asked, &root]() -> ListedLineTest {
    auto lookups = std::make_shared<LineLookups>(root, asked.mountPoints());
    return [&asked, lookups](std::string_view line) { return asked.concerns(line, *lookups); };
  };
  LineLookups lookups(root, asked.mountPoints());
  const auto addOwners = [&](std::string_view line, const std::string& pkg) {
    // A line written as asked names that entry's object: it is not looked
    // up again.
    const std::vector<size_t>* asListed = asked.asListed(line);
    const std::vector<size_t>* same = asListed ? asked.namingSameObjectAs(asListed->front())
                                               : asked.namingSameObject(line, lookups);
    if (asListed) {
      for (size_t i : *asListed)
        addOwner(owners[i], pkg, {});
    }
    if (same) {
      for (size_t i : *same) {
        if (entries[i] != line)
          addOwner(owners[i], pkg, line);
      }
    }
    return true;
  };
  auto scanned = scanListedLines(database_, names, makeTest, addOwners, damaged, &asked.filter());
  if (!scanned)
    return fail(scanned.error());
  return owners;
}

}  // namespace jux
