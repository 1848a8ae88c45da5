/*
 * Finds owners by scanning files lists through one shared reader, which holds one list at a time.
 * A single distinct entry is left to the reader's own search. Several go into a hash map, behind a
 * filter that spares it lines that cannot match.
 */
#include "jux_utils/package_utils/database/files_list_search.h"

#include <unordered_map>

#include "jux_utils/package_utils/database/listed_paths.h"
#include "jux_utils/package_utils/database/name_tail_filter.h"

namespace jux {

bool FilesListSearch::contains(const std::string& pkg, std::string_view entry) {
  return database_.openFiles(pkg, reader_) && reader_.skipToLine(entry);
}

// One entry is found fastest by searching each list's buffer for it; more
// are looked up line by line, most lines passed over by their name's tail.
std::vector<std::vector<std::string>> FilesListSearch::ownersOf(
    const std::vector<std::string>& names, const std::vector<std::string>& entries) {
  std::vector<std::vector<std::string>> owners(entries.size());
  // The keys are views into entries; an entry given at positions 0 and 2 keeps both, so both get
  // its owners.
  std::unordered_map<std::string_view, std::vector<size_t>> wanted;
  for (size_t i = 0; i < entries.size(); ++i)
    wanted[entries[i]].push_back(i);
  if (wanted.empty())
    return owners;
  if (wanted.size() == 1) {
    for (const std::string& name : names) {
      if (contains(name, entries.front())) {
        for (auto& list : owners)
          list.push_back(name);
      }
    }
    return owners;
  }
  NameTailFilter filter(wanted.size());
  for (const auto& [entry, where] : wanted)
    filter.add(lastComponent(withoutTrailingSlashes(entry)));
  for (const std::string& name : names) {
    if (!database_.openFiles(name, reader_))
      continue;
    while (auto line = reader_.nextLine()) {
      if (!filter.mayMatch(*line))
        continue;
      // The filter is inexact, so the whole text decides: usr/lib does not match a wanted
      // usr/lib/.
      auto found = wanted.find(*line);
      if (found == wanted.end())
        continue;
      for (size_t i : found->second) {
        // When a list repeats a line, the last owner is already this name.
        if (owners[i].empty() || owners[i].back() != name)
          owners[i].push_back(name);
      }
    }
  }
  return owners;
}

}  // namespace jux
