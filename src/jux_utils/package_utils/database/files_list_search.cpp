#include "jux_utils/package_utils/database/files_list_search.h"

#include <unordered_map>

#include "jux_utils/package_utils/database/listed_line_scan.h"
#include "jux_utils/package_utils/database/listed_paths.h"
#include "jux_utils/package_utils/database/name_tail_filter.h"

namespace jux {

bool FilesListSearch::contains(const std::string& pkg, std::string_view entry) {
  return database_.openFiles(pkg, reader_) && reader_.skipToLine(entry);
}

// Most lines are passed over by their name's tail on the reading threads;
// the rest are looked up among the entries there too, so only the lines
// listing an entry come back.
Result<std::vector<std::vector<std::string>>> FilesListSearch::ownersOf(
    const std::vector<std::string>& names, const std::vector<std::string>& entries,
    std::vector<std::string>* damaged) {
  std::vector<std::vector<std::string>> owners(entries.size());
  std::unordered_map<std::string_view, std::vector<size_t>> wanted;
  for (size_t i = 0; i < entries.size(); ++i)
    wanted[entries[i]].push_back(i);
  if (wanted.empty())
    return owners;
  NameTailFilter filter(wanted.size());
  for (const auto& [entry, where] : wanted)
    filter.add(lastComponent(withoutTrailingSlashes(entry)));
  const auto isWanted = [&](std::string_view line) {
    return filter.mayMatch(line) && wanted.contains(line);
  };
  const auto addOwner = [&](std::string_view line, const std::string& name) {
    for (size_t i : wanted.find(line)->second) {
      if (owners[i].empty() || owners[i].back() != name)
        owners[i].push_back(name);
    }
    return true;
  };
  auto scanned = scanListedLines(database_, names, isWanted, addOwner, damaged);
  if (!scanned)
    return fail(scanned.error());
  return owners;
}

}  // namespace jux
