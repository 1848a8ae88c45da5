#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace jux {

// The symbolic links one extraction has laid down, by root-joined path. A
// package must not write through a link of its own making: a link member
// aimed at /etc followed by a member below it would otherwise put files
// outside the root. Links that were already in the root are not tracked.
class OwnSymlinks {
 public:
  void add(const std::string& path) { links_.insert(path); }
  void forget(const std::string& path);
  // Whether one of the tracked links is a proper prefix of the path, compared
  // component by component. Both sides are cleaned paths.
  bool passesThrough(std::string_view path) const;

 private:
  std::set<std::string, std::less<>> links_;
};

// The hard links an extraction collects while it reads the archive, to be
// made once every member is in place.
struct PendingHardLink {
  std::string path;        // root-joined link path
  std::string rel;         // the link path relative to the root
  std::string target;      // package-relative target, cleaned
  std::string memberName;  // the member that asked for it, for errors
};

// One link per path: a later member for the same path replaces the target of
// the earlier one but keeps its place, so links are made in archive order.
class PendingHardLinks {
 public:
  void add(PendingHardLink link);
  const std::vector<PendingHardLink>& inOrder() const { return links_; }

 private:
  std::vector<PendingHardLink> links_;
  std::unordered_map<std::string, size_t> indexByPath_;
};

}  // namespace jux
