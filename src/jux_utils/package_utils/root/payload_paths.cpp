/*
 * Joins by text alone, without looking at the file system.
 */
#include "jux_utils/package_utils/root/payload_paths.h"

#include "jux_utils/sys/paths.h"

namespace jux {

bool joinPlainName(std::string& out, std::string_view cleanRoot, std::string_view name) {
  if (name.ends_with('/'))
    name.remove_suffix(1);
  if (!isPlainRelativePath(name))
    return false;
  if (cleanRoot == ".") {
    out.assign(name);
    return true;
  }
  out.assign(cleanRoot);
  // A root of "/" already ends in the separator: "/" and "usr/bin" give "/usr/bin".
  if (cleanRoot != "/")
    out += '/';
  out += name;
  return true;
}

}  // namespace jux
