#include "jux_utils/package_utils/database/file_conflicts.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "jux_utils/package_utils/database/files_list_reader.h"
#include "jux_utils/package_utils/database/install_set.h"
#include "jux_utils/package_utils/database/listed_line_scan.h"
#include "jux_utils/package_utils/database/listed_paths.h"
#include "jux_utils/package_utils/database/name_tail_filter.h"
#include "jux_utils/package_utils/root/payload_names.h"
#include "jux_utils/package_utils/root/payload_place.h"
#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/paths.h"

namespace jux {

namespace {

constexpr std::string_view kConflictHeading = "files that other packages own:";

bool isRelativeBelowRoot(std::string_view clean) {
  return isBelowRoot(clean) && clean.front() != '/';
}

}  // namespace

FileConflictCheck::FileConflictCheck(Database& database, std::string pkg)
    : database_(database), pkg_(std::move(pkg)) {}

void FileConflictCheck::see(const ArchiveMember& member) {
  if (!member.name.starts_with(kPayloadPrefix) || member.name == kPayloadPrefix)
    return;
  add(std::string_view(member.name).substr(kPayloadPrefix.size()),
      member.typeFlag == typeflag::Directory);
}

void FileConflictCheck::add(std::string_view rel, bool directory) {
  const std::string clean = cleanPath(rel);
  if (!isRelativeBelowRoot(clean))
    return;
  paths_.push_back(
      {static_cast<uint32_t>(texts_.size()), static_cast<uint32_t>(clean.size()), directory});
  texts_.append(clean);
}

Status FileConflictCheck::run() {
  if (paths_.empty())
    return {};
  NameTailFilter filter(paths_.size());
  for (size_t i = 0; i < paths_.size(); ++i)
    filter.add(nameOf(i));
  index();
  InstallSet* set = database_.installSet();
  if (set != nullptr && set->covers(pkg_)) {
    set->forEachListed(pkg_, [this, &filter](std::string_view line, const std::string& pkg) {
      if (filter.mayMatch(line))
        seeLine(line, pkg);
    });
  } else {
    auto seen = scanListedLines(
        database_, pkg_, [&filter](std::string_view line) { return filter.mayMatch(line); },
        [this](std::string_view line, const std::string& pkg) {
          seeLine(line, pkg);
          return true;
        });
    if (!seen)
      return seen;
  }
  if (set != nullptr)
    forgetWhatReplacementsLeave(*set);
  if (owners_.empty())
    return {};
  return fail(conflictError());
}

// A record that a later package of the same command replaces by a version
// that no longer lays the path down gives it up: the set's end state has
// no conflict there.
void FileConflictCheck::forgetWhatReplacementsLeave(InstallSet& set) {
  std::erase_if(owners_, [this, &set](const Owner& owner) {
    return set.leavesPath(owner.pkg, owner.listedAs.empty() ? relOf(owner.path) : owner.listedAs);
  });
}

// Done once every path is in place: the tables index the paths' texts.
void FileConflictCheck::index() {
  byText_.resize(paths_.size());
  for (size_t i = 0; i < paths_.size(); ++i)
    byText_[i] = static_cast<uint32_t>(i);
  // A path laid down as a file and as a directory counts as the file: of
  // equal texts the non-directory sorts first and is the one kept.
  std::sort(byText_.begin(), byText_.end(), [this](uint32_t a, uint32_t b) {
    const auto order = relOf(a) <=> relOf(b);
    if (order != 0)
      return order < 0;
    return !paths_[a].directory && paths_[b].directory;
  });
  byText_.erase(std::unique(byText_.begin(), byText_.end(),
                            [this](uint32_t a, uint32_t b) { return relOf(a) == relOf(b); }),
                byText_.end());
  for (size_t i = 0; i < paths_.size(); ++i) {
    if (!paths_[i].directory)
      byName_.push_back(static_cast<uint32_t>(i));
  }
  std::sort(byName_.begin(), byName_.end(),
            [this](uint32_t a, uint32_t b) { return nameOf(a) < nameOf(b); });
}

std::optional<size_t> FileConflictCheck::findText(std::string_view text) const {
  auto at = std::lower_bound(byText_.begin(), byText_.end(), text,
                             [this](uint32_t i, std::string_view t) { return relOf(i) < t; });
  if (at == byText_.end() || relOf(*at) != text)
    return std::nullopt;
  return *at;
}

void FileConflictCheck::seeLine(std::string_view line, const std::string& pkg) {
  const bool listedAsDirectory = isDirectoryEntry(line);
  std::string_view text = withoutTrailingSlashes(line);
  if (!isPlainRelativePath(text)) {
    scratch_ = cleanPath(text);
    text = scratch_;
  }
  if (auto same = findText(text)) {
    const NewPath& path = paths_[*same];
    // Where another package lists a file, a new directory stands only if
    // a directory is what the root has there (a link to one, say).
    if (!path.directory || (!listedAsDirectory && !nothingStandsButDirectory(relOf(*same))))
      owners_.push_back({*same, pkg, {}});
    return;
  }
  if (!listedAsDirectory && isRelativeBelowRoot(text))
    seeSameName(text, pkg);
}

// Two spellings name one directory entry when they end in the same name
// and their directories resolve to the same one inside the root.
void FileConflictCheck::seeSameName(std::string_view text, const std::string& pkg) {
  const std::string_view name = lastComponent(text);
  auto first = std::lower_bound(byName_.begin(), byName_.end(), name,
                                [this](uint32_t i, std::string_view n) { return nameOf(i) < n; });
  auto last = std::upper_bound(first, byName_.end(), name,
                               [this](std::string_view n, uint32_t i) { return n < nameOf(i); });
  if (first == last)
    return;
  const std::optional<EntryId> listed = directoryOf(text);
  if (!listed)
    return;
  for (auto it = first; it != last; ++it) {
    if (directoryOf(relOf(*it)) == listed)
      owners_.push_back({*it, pkg, std::string(text)});
  }
}

bool FileConflictCheck::nothingStandsButDirectory(std::string_view rel) const {
  Fd dir(database_.root().openRaw(std::string(rel), O_PATH | O_DIRECTORY));
  return dir || errno == ENOENT;
}

// The directory holding the entry a relative path names, resolved inside
// the root once for all the paths it holds; nullopt when it does not exist.
std::optional<FileConflictCheck::EntryId> FileConflictCheck::directoryOf(std::string_view rel) {
  const RelativeParts parts = splitRelative(rel);
  auto [it, added] = directories_.try_emplace(std::string(parts.dir));
  if (!added)
    return it->second;
  const Root& root = database_.root();
  struct stat st {};
  bool found = false;
  if (parts.dir.empty()) {
    found = ::fstat(root.fd(), &st) == 0;
  } else {
    Fd dir(root.openRaw(it->first, O_PATH | O_DIRECTORY));
    found = dir && ::fstat(dir.get(), &st) == 0;
  }
  if (found)
    it->second = EntryId{st.st_dev, st.st_ino};
  return it->second;
}

Error FileConflictCheck::conflictError() const {
  return Error(std::string(kConflictHeading) + ownersText(), EEXIST);
}

// Each path once, in byte order, with its owners in the order of the
// records: a line each, every one after a line feed.
std::string FileConflictCheck::ownersText() const {
  std::map<std::string_view, std::vector<const Owner*>> byPath;
  for (const Owner& owner : owners_)
    byPath[relOf(owner.path)].push_back(&owner);
  std::string message;
  for (const auto& [path, owners] : byPath) {
    message.append("\n  ").append(printableName(path)).append(" (owned by ");
    for (size_t i = 0; i < owners.size(); ++i) {
      if (i > 0 && owners[i]->pkg == owners[i - 1]->pkg)
        continue;  // the record lists it twice
      if (i > 0)
        message.append(", ");
      message.append(printableName(owners[i]->pkg));
      if (!owners[i]->listedAs.empty())
        message.append(" as ").append(printableName(owners[i]->listedAs));
    }
    message.append(")");
  }
  return message;
}

Result<std::string> pathsSharedWithOthers(Database& database, const std::string& pkg) {
  FileConflictCheck check(database, pkg);
  FilesListReader list;
  if (database.openFiles(pkg, list)) {
    while (auto line = list.nextLine())
      check.add(*line, isDirectoryEntry(*line));
  }
  auto checked = check.run();
  if (checked)
    return std::string();
  if (!isFileConflict(checked.error()))
    return fail(checked.error());
  return checked.error().message().substr(kConflictHeading.size());
}

bool isFileConflict(const Error& error) {
  return error.code() == EEXIST && error.message().starts_with(kConflictHeading);
}

}  // namespace jux
