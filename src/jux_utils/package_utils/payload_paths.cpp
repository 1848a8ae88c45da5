/*
 * Joins a root and an entry name as text; out stays untouched unless the name passes every check.
 */
#include "jux_utils/package_utils/payload_paths.h"

#include <algorithm>

namespace jux {

bool joinPlainName(std::string& out, std::string_view cleanRoot, std::string_view name) {
  // Drops one slash only: "usr/" passes as "usr", but "usr//" keeps an empty part and is refused.
  if (name.ends_with('/'))
    name.remove_suffix(1);
  if (name.empty())
    return false;
  for (size_t start = 0; start <= name.size();) {
    const size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..")
      return false;
    start = end + 1;
  }
  if (cleanRoot == ".") {
    out.assign(name);
    return true;
  }
  out.assign(cleanRoot);
  // Root "/" with "etc" gives "/etc", not "//etc".
  if (cleanRoot != "/")
    out += '/';
  out += name;
  return true;
}

}  // namespace jux
