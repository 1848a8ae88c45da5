/*
 * Tracks what one install command will lay down and which files list lines may clash with it.
 * plan() collects the last components of the planned paths, readListed() turns them into a name
 * filter and keeps the matching lines per record, and recorded() refreshes one record's lines
 * through the same filter. The filter's presence marks the lines as read, so plan() calls come
 * before readListed(). Replacements are tracked apart from this, and leavesPath() works without
 * any lines read ahead.
 */
#include "jux_utils/package_utils/database/install_set.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/database/files_list_reader.h"
#include "jux_utils/package_utils/database/listed_line_scan.h"
#include "jux_utils/package_utils/database/listed_paths.h"
#include "jux_utils/package_utils/database/name_tail_filter.h"
#include "jux_utils/package_utils/format/archive_reader.h"
#include "jux_utils/package_utils/root/payload_place.h"
#include "jux_utils/sys/paths.h"
#include "jux_utils/try.h"

namespace jux {

InstallSet::InstallSet() = default;
InstallSet::~InstallSet() = default;

namespace {

// The paths as the conflict check compares them: cleaned, below the root.
std::vector<std::string> cleanedBelowRoot(const std::vector<std::string>& paths) {
  std::vector<std::string> cleaned;
  cleaned.reserve(paths.size());
  for (const std::string& path : paths) {
    std::string clean = cleanPath(path);
    if (isBelowRoot(clean) && clean.front() != '/')
      cleaned.push_back(std::move(clean));
  }
  return cleaned;
}

}  // namespace

Result<std::vector<std::string>> readPayloadPaths(const std::string& filename) {
  TRY_ASSIGN(PackageReader reader, PackageReader::open(filename));
  std::vector<std::string> paths;
  while (true) {
    TRY_ASSIGN(std::optional<ArchiveMember> member, reader.next());
    if (!member)
      break;
    // The bare prefix is skipped because it would give an empty path.
    if (member->name.starts_with(kPayloadPrefix) && member->name != kPayloadPrefix)
      paths.emplace_back(member->name.substr(kPayloadPrefix.size()));
  }
  (void)reader.closeFile();
  return paths;
}

void InstallSet::expectReplacement(const std::string& pkg, const std::string& filename) {
  // Naming a package again drops the paths read for its earlier file.
  replacements_.insert_or_assign(pkg, Replacement{filename, false, {}});
}

void InstallSet::plan(const std::string& pkg, const std::vector<std::string>& paths) {
  std::vector<std::string> cleaned = cleanedBelowRoot(paths);
  for (const std::string& clean : cleaned)
    plannedNames_.emplace_back(lastComponent(clean));
  covered_.push_back(pkg);
  // Only a replacement announced before this call takes over the paths; for one announced later,
  // leavesPath() reads the package file. The sort is for the binary search there.
  if (auto replacing = replacements_.find(pkg); replacing != replacements_.end()) {
    std::sort(cleaned.begin(), cleaned.end());
    replacing->second.paths = std::move(cleaned);
    replacing->second.read = true;
  }
}

Status InstallSet::readListed(Database& database) {
  filter_ = std::make_unique<NameTailFilter>(plannedNames_.size());
  for (const std::string& name : plannedNames_)
    filter_->add(name);
  plannedNames_.clear();
  plannedNames_.shrink_to_fit();
  std::sort(covered_.begin(), covered_.end());
  auto names = database.names();
  if (!names)
    return fail(names.error());
  // The test may run on several threads at once and only reads the filter. The visitor runs on the
  // calling thread alone, so listed_ needs no lock.
  auto read = scanListedLines(
      database, *names, [this](std::string_view line) { return filter_->mayMatch(line); },
      [this](std::string_view line, const std::string& pkg) {
        listed_[pkg].append(line).push_back('\n');
        return true;
      });
  // Without a filter covers() is false for every package, and recorded() keeps no lines.
  if (!read) {
    filter_.reset();
    return read;
  }
  return {};
}

bool InstallSet::covers(const std::string& pkg) const {
  return filter_ && std::binary_search(covered_.begin(), covered_.end(), pkg);
}

void InstallSet::forEachListed(
    const std::string& except,
    const std::function<void(std::string_view, const std::string&)>& visit) const {
  for (const auto& [pkg, lines] : listed_) {
    if (pkg == except)
      continue;
    // Every kept line ends with a line feed, so find() always succeeds here: "a\nbc\n" gives "a"
    // with end 1, then "bc" with end 2, and nothing is left.
    std::string_view rest = lines;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      visit(rest.substr(0, end), pkg);
      rest.remove_prefix(end + 1);
    }
  }
}

void InstallSet::recorded(Database& database, const std::string& pkg) {
  replacements_.erase(pkg);
  if (filter_)
    keepLines(database, pkg);
}

void InstallSet::keepLines(Database& database, const std::string& pkg) {
  // Erased first, so a record whose new list cannot be opened or has no matching line keeps no
  // stale lines.
  listed_.erase(pkg);
  FilesListReader list;
  if (!database.openFiles(pkg, list))
    return;
  std::string lines;
  while (auto line = list.nextLine()) {
    if (filter_->mayMatch(*line))
      lines.append(*line).push_back('\n');
  }
  if (!lines.empty())
    listed_.emplace(pkg, std::move(lines));
}

void InstallSet::dropped(const std::string& pkg) {
  replacements_.erase(pkg);
}

bool InstallSet::leavesPath(const std::string& pkg, std::string_view path) {
  auto found = replacements_.find(pkg);
  if (found == replacements_.end())
    return false;
  Replacement& replacement = found->second;
  // The package file is read at most once. If that fails, the replacement is forgotten, so later
  // calls return false without trying again.
  if (!replacement.read) {
    replacement.read = true;
    auto paths = readPayloadPaths(replacement.filename);
    if (!paths) {
      replacements_.erase(found);
      return false;
    }
    replacement.paths = cleanedBelowRoot(*paths);
    std::sort(replacement.paths.begin(), replacement.paths.end());
  }
  return !std::binary_search(replacement.paths.begin(), replacement.paths.end(), path);
}

uint64_t InstallSet::filesListBytes(Database& database) {
  auto names = database.names();
  if (!names)
    return 0;
  uint64_t bytes = 0;
  for (const std::string& name : *names) {
    struct stat st {};
    const std::string list = name + "/files";
    // Links are not followed, and a record without a regular list adds nothing.
    if (::fstatat(database.installedDir(), list.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode))
      bytes += static_cast<uint64_t>(st.st_size);
  }
  return bytes;
}

}  // namespace jux
