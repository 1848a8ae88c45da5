#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <unordered_set>

namespace jux {

// File-system objects, by device and inode, that a sweep must leave in
// place because a path still listed (by another record, or by the version
// just installed) reaches them. Paths are compared by what they name, not
// how they are spelt: with lib -> usr/lib in the root, lib/x and usr/lib/x
// are one object.
class KeptObjects {
 public:
  void add(const struct stat& st) { objects_.insert({st.st_dev, st.st_ino}); }
  bool contains(const struct stat& st) const {
    return !objects_.empty() && objects_.contains({st.st_dev, st.st_ino});
  }
  bool empty() const { return objects_.empty(); }

 private:
  struct Id {
    dev_t dev;
    ino_t ino;
    bool operator==(const Id&) const = default;
  };
  struct IdHash {
    size_t operator()(const Id& id) const {
      return std::hash<ino_t>()(id.ino) ^ (std::hash<dev_t>()(id.dev) << 1);
    }
  };
  std::unordered_set<Id, IdHash> objects_;
};

}  // namespace jux
