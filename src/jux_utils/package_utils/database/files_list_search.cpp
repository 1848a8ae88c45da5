#include "jux_utils/package_utils/database/files_list_search.h"

#include <memory>

#include "jux_utils/package_utils/database/asked_paths.h"
#include "jux_utils/package_utils/database/listed_line_scan.h"

namespace jux {

namespace {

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
