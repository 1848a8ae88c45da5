#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "jux_utils/package_utils/root/root.h"

namespace jux {

// A file-system object by device and inode.
struct ObjectId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const ObjectId&) const = default;
};

struct ObjectIdHash {
  size_t operator()(const ObjectId& id) const {
    return std::hash<ino_t>()(id.ino) ^ (std::hash<dev_t>()(id.dev) << 1);
  }
};

// Finds what listed paths name in a root, by the rule the sweeps follow: a
// directory entry (written with a trailing "/") names the directory it
// resolves to, any other entry names itself, its last link unfollowed: the
// entry of that name in the directory its parent resolves to. Everything on
// the way is resolved inside the root. With bin -> usr/bin in the root,
// bin/bash and usr/bin/bash are one entry.
//
// Files lists keep a directory's entries together: the directory of the last
// lookup is kept, and the directories above it are looked up once each,
// from the top, so that whatever lies below a missing one costs no lookup.
// One object serves one thread.
class ListedObjects {
 public:
  explicit ListedObjects(const Root& root) : root_(root) {}
  ListedObjects(const ListedObjects&) = delete;
  ListedObjects& operator=(const ListedObjects&) = delete;

  // The directory a cleaned relative path resolves to ("" is the root);
  // nullopt when there is none or it cannot be reached.
  std::optional<ObjectId> directory(std::string_view clean);
  // The path of the last directory() asked, as it was asked.
  std::string_view lastDirectory() const { return dir_; }

 private:
  std::optional<ObjectId> lookUp(const std::string& dir) const;
  bool missingOnTheWay(std::string_view dir);

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

  const Root& root_;
  bool asked_ = false;
  std::string dir_;
  std::optional<ObjectId> id_;  // of dir_
  TextSet missing_;
  TextSet found_;  // directories seen to exist
};

}  // namespace jux
