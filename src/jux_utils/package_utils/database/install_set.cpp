#include "jux_utils/package_utils/database/install_set.h"

#include <algorithm>

#include "jux_utils/package_utils/database/database.h"
#include "jux_utils/package_utils/database/files_list_reader.h"
#include "jux_utils/package_utils/database/listed_line_scan.h"
#include "jux_utils/package_utils/database/listed_paths.h"
#include "jux_utils/package_utils/database/name_tail_filter.h"
#include "jux_utils/sys/paths.h"

namespace jux {

InstallSet::InstallSet() = default;
InstallSet::~InstallSet() = default;

void InstallSet::plan(const std::string& pkg, const std::vector<std::string>& paths,
                      bool replacing) {
  std::vector<std::string> cleaned;
  for (const std::string& path : paths) {
    std::string clean = cleanPath(path);
    if (!isBelowRoot(clean) || clean.front() == '/')
      continue;
    plannedNames_.emplace_back(lastComponent(clean));
    if (replacing)
      cleaned.push_back(std::move(clean));
  }
  covered_.push_back(pkg);
  if (replacing) {
    std::sort(cleaned.begin(), cleaned.end());
    replacements_.insert_or_assign(pkg, std::move(cleaned));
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
  auto read = scanListedLines(
      database, *names, [this](std::string_view line) { return filter_->mayMatch(line); },
      [this](std::string_view line, const std::string& pkg) {
        listed_[pkg].append(line).push_back('\n');
        return true;
      });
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

bool InstallSet::leavesPath(const std::string& pkg, std::string_view path) const {
  auto found = replacements_.find(pkg);
  if (found == replacements_.end())
    return false;
  return !std::binary_search(found->second.begin(), found->second.end(), path);
}

}  // namespace jux
