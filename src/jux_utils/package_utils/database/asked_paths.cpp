#include "jux_utils/package_utils/database/asked_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "jux_utils/package_utils/database/listed_paths.h"
#include "jux_utils/sys/fd.h"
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

// Where the last "/" of a line is: searched by the C library, which
// looks at many bytes at once, where most lines pass through here.
size_t lastSlash(std::string_view line) {
  const void* slash = ::memrchr(line.data(), '/', line.size());
  return slash == nullptr ? std::string_view::npos
                          : static_cast<size_t>(static_cast<const char*>(slash) - line.data());
}

// Whether a mount point is path or lies on its way.
bool passesMountPoint(std::string_view path, const PathTextSet& mounts) {
  if (mounts.empty())
    return false;
  for (size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    if (mounts.contains(path.substr(0, slash)))
      return true;
  }
  return mounts.contains(path);
}

}  // namespace

AskedPaths::AskedPaths(const std::vector<std::string>& entries, const Root& root)
    : same_(entries.size()), filter_(entries.size() * 2) {
  ListedObjects objects(root);
  const PathsInRoot kernelPaths(root);
  ParentSpellings spellings;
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
    const auto parent = lookUpParent(root, kernelPaths, parts.dir, spellings);
    if (parent)
      addEntry(*parent, clean.substr(parts.nameAt), i);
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
  spellParentsPlainly(root, objects, spellings);
}

// Opens the directory once for both: what it is, and the path the kernel
// gives it. A parent asked again is not looked up again.
std::optional<ObjectId> AskedPaths::lookUpParent(const Root& root, const PathsInRoot& kernelPaths,
                                                 std::string_view dir, ParentSpellings& spellings) {
  if (auto known = spellings.idOfAsked.find(dir); known != spellings.idOfAsked.end())
    return known->second;
  Fd fd(dir.empty() ? ::dup(root.fd()) : root.openRaw(std::string(dir), O_PATH | O_DIRECTORY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0)
    return std::nullopt;
  const ObjectId id{st.st_dev, st.st_ino};
  spellings.idOfAsked.emplace(std::string(dir), id);
  spellings.byId.try_emplace(id, ParentSpelling{std::string(dir), kernelPaths.of(fd.get())});
  return id;
}

// Whether the line names an asked path, as written or in the root; run on
// the reading threads for every line. A line written as an asked path
// names what that path names, so while every asked path names something
// in the root the lookup answers for the text too: the texts are compared
// only when one names nothing.
bool AskedPaths::concerns(std::string_view line, LineLookups& lookups) const {
  if (someUnresolved_ && asListed(line) != nullptr)
    return true;
  return namingSameObject(line, lookups) != nullptr;
}

// The entries asked as the line is written.
const std::vector<size_t>* AskedPaths::asListed(std::string_view line) const {
  auto found = byText_.find(line);
  return found == byText_.end() ? nullptr : &found->second;
}

// The entries naming what the line names, looked up in the root. A line
// in the directory of the line before costs no lookup.
const std::vector<size_t>* AskedPaths::namingSameObject(std::string_view line,
                                                        LineLookups& lookups) const {
  if (isDirectoryEntry(line))
    return namingSameDirectory(line, lookups.objects);
  if (auto named = namingInPlainDirectory(line, lookups))
    return *named;
  ListedObjects& objects = lookups.objects;
  std::string scratch;
  const size_t slash = lastSlash(line);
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

// The same for a line whose directory is plain or missing, told from
// the listings: a plain directory names an asked path's parent only when
// it is spelt as that parent's plain spelling. nullopt when the listings
// cannot tell (a link or a mount point on the way, say).
std::optional<const std::vector<size_t>*> AskedPaths::namingInPlainDirectory(
    std::string_view line, LineLookups& lookups) const {
  if (!mounts_)
    return std::nullopt;
  const size_t slash = lastSlash(line);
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
void AskedPaths::spellParentsPlainly(const Root& root, ListedObjects& objects,
                                     const ParentSpellings& spellings) {
  mounts_ = mountPointsInside(root);
  if (!mounts_)
    return;
  for (const auto& [parent, named] : byEntry_) {
    const auto found = spellings.byId.find(parent);
    const std::optional<std::string>* spelling =
        found == spellings.byId.end() ? nullptr : &found->second.kernel;
    // Asked through a link, the kernel's path is checked to lead there.
    if (spelling == nullptr || !*spelling || passesMountPoint(**spelling, *mounts_) ||
        (**spelling != found->second.asked && objects.directory(**spelling) != parent)) {
      mounts_.reset();
      byPlainParent_.clear();
      names_.clear();
      return;
    }
    byPlainParent_.emplace(**spelling, &named);
    for (const NamedEntry& entry : named)
      names_.insert(entry.name);
  }
}

const std::vector<size_t>* AskedPaths::namingSameDirectory(std::string_view line,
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

void AskedPaths::addEntry(const ObjectId& parent, std::string_view name, size_t i) {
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

void AskedPaths::addDirectoryName(std::string_view name) {
  if (name.empty())
    return;
  directoryNames_.emplace(name);
  filter_.add(name);
}

}  // namespace jux
