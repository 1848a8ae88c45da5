#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "jux_utils/package_utils/root/root.h"

namespace jux {

struct PathTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
};
using PathTextSet = std::unordered_set<std::string, PathTextHash, std::equal_to<>>;

// The directories strictly inside the root that something is mounted on, as
// relative paths; nullopt when the kernel cannot tell (no /proc).
std::optional<PathTextSet> mountPointsInside(const Root& root);

// The paths of open directories relative to the root, as the kernel names
// them (through the mount a descriptor was opened on): the root's own path
// is asked once.
class PathsInRoot {
 public:
  explicit PathsInRoot(const Root& root);
  // nullopt when the kernel cannot tell, or names a path outside the root.
  std::optional<std::string> of(int fd) const;

 private:
  std::optional<std::string> rootPath_;
};

// Tells, from the listings of the directories on its way, whether a
// relative path is plain: each of its components a real directory, no link
// and no mount point, so that the text is the one spelling of that
// directory in the root and two plain paths name one directory only when
// they are the same text. A listing costs one read of a directory however
// many of its entries are asked about, where a lookup per path would cost a
// call each: with most of a files list's directories missing from the root,
// the listing of the first directory that lacks them answers for all.
//
// Listings are kept for the object's life: the answers hold for one query.
// One object serves one thread.
class PlainDirectories {
 public:
  enum class Reach {
    Plain,    // as above
    Missing,  // a component is absent or no directory: the path names nothing
    Unknown,  // a link or a mount point on the way, or a listing that could not be read
  };

  // Without the mount points (nullptr) no path is known to be plain.
  PlainDirectories(const Root& root, const PathTextSet* mounts) : root_(root), mounts_(mounts) {}
  PlainDirectories(const PlainDirectories&) = delete;
  PlainDirectories& operator=(const PlainDirectories&) = delete;

  // dir is a relative path; "" is the root itself, which is plain.
  Reach reach(std::string_view dir);

 private:
  // Each entry's type as the listing gives it (DT_DIR, DT_LNK, ...).
  using Listing = std::unordered_map<std::string, unsigned char, PathTextHash, std::equal_to<>>;
  // The listing of a plain directory; nullptr when it cannot be read.
  const Listing* listing(std::string_view dir);
  std::optional<Listing> readListing(std::string_view dir) const;

  const Root& root_;
  const PathTextSet* mounts_;
  std::unordered_map<std::string, std::optional<Listing>, PathTextHash, std::equal_to<>> listings_;
  std::optional<std::string> missing_;     // the missing path the last answer met
  std::optional<std::string> lastParent_;  // the directory last listed or looked in
  const Listing* lastListing_ = nullptr;   // of lastParent_
};

}  // namespace jux
