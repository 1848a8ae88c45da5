#include "jux_utils/package_utils/root/payload_place.h"

#include "jux_utils/package_utils/root/database_paths.h"
#include "jux_utils/package_utils/root/payload_names.h"
#include "jux_utils/package_utils/root/payload_paths.h"
#include "jux_utils/sys/paths.h"

namespace jux {

namespace {

Status placeInRoot(const Root& root, const std::string& what, std::string_view name,
                   std::string& path, std::string& rel) {
  if (!joinPlainName(path, root.cleanText(), name)) {
    path = joinPath(root.text(), name);
    if (!isWithin(root.text(), path))
      return fail(what + " lies outside the root " + root.text());
  }
  rel.assign(root.relativeOf(path));
  // Laid down, the root itself would turn into the member.
  if (rel.empty())
    return fail(what + " names the root itself");
  if (isDatabasePath(rel))
    return fail(what + " lies in the package database " + root.pathOf(kDatabaseDir));
  return {};
}

}  // namespace

Status placeMember(const Root& root, std::string_view memberName, std::string_view trimmed,
                   std::string& path, std::string& rel) {
  if (breaksFilesList(trimmed))
    return fail("member name contains a line break: " + printableName(memberName));
  // The join would put it inside the root all the same, but the list
  // entry would then be an absolute path that names no file of the root.
  if (trimmed.starts_with('/'))
    return fail("member name is absolute: " + printableName(memberName));
  return placeInRoot(root, "member " + std::string(memberName), trimmed, path, rel);
}

Status placeLinkTarget(const Root& root, std::string_view memberName, std::string_view target,
                       std::string& path, std::string& rel) {
  return placeInRoot(root, "hard link target of member " + std::string(memberName), target, path,
                     rel);
}

}  // namespace jux
