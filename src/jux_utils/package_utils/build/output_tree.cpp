/*
 * Recursive walk that lstats each entry, hands it to a visitor and then descends into it if it is
 * a directory. An error from a visit or an lstat passes up through each level unchanged and stops
 * the walk.
 */
#include "jux_utils/package_utils/build/output_tree.h"

#include "jux_utils/sys/fs.h"
#include "jux_utils/try.h"

namespace jux {

namespace {

Status walkEntries(const std::string& dir, const std::string& relDir,
                   const std::vector<std::string>& names, const OutputVisitor& visit) {
  for (const std::string& name : names) {
    const std::string fullpath = dir + "/" + name;
    // Top-level names stand alone, so "usr" is followed by "usr/bin", with no leading slash.
    const std::string rel = relDir.empty() ? name : relDir + "/" + name;
    auto status = lstatPath(fullpath);
    if (!status)
      return fail(status.error());
    if (auto visited = visit(OutputEntry{fullpath, rel, *status}); !visited)
      return visited;
    if (!S_ISDIR(status->st_mode))
      continue;
    auto inside = listDir(fullpath);
    if (!inside)
      continue;
    TRY(walkEntries(fullpath, rel, *inside, visit));
  }
  return {};
}

}  // namespace

Status walkOutputTree(const std::string& dir, const std::vector<std::string>& names,
                      const OutputVisitor& visit) {
  return walkEntries(dir, "", names, visit);
}

}  // namespace jux
