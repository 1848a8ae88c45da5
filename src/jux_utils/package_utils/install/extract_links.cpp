/*
 * Answers whether a path runs below a recorded link, and merges repeated hard links by path.
 */
#include "jux_utils/package_utils/install/extract_links.h"

#include <utility>

namespace jux {

void OwnSymlinks::forget(const std::string& path) {
  links_.erase(path);
}

bool OwnSymlinks::passesThrough(std::string_view path) const {
  if (links_.empty())
    return false;
  // The whole path is never tested: with /r/a tracked, /r/a/b matches, /r/a and /r/ab do not.
  for (size_t slash = path.find('/', 1); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    if (links_.contains(path.substr(0, slash)))
      return true;
  }
  return false;
}

void PendingHardLinks::add(PendingHardLink link) {
  // The size before the push is the new link's position.
  auto [it, inserted] = indexByPath_.try_emplace(link.path, links_.size());
  if (inserted) {
    links_.push_back(std::move(link));
  } else {
    links_[it->second].target = std::move(link.target);
    links_[it->second].memberName = std::move(link.memberName);
  }
}

}  // namespace jux
