#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "jux_utils/package_utils/root/root.h"

namespace jux {

// Whether a place in the root is the package database's directory or lies
// below it, by what it resolves to rather than how it is spelt: with
// vl -> var/lib in the root, vl/jux/installed/x/files is a record's files
// list, and with var -> data/var so is data/var/lib/jux/installed/x/files.
//
// A place is given as a directory that exists in the root (resolved inside
// it) and the cleaned rest of the path below it, whose components do not
// exist there yet. It is in the database when the directory is the
// database's or lies below it, or when the directory is where the
// database's path resolves so far and the rest continues that path.
class PayloadDatabase {
 public:
  explicit PayloadDatabase(const Root& root);

  // What a directory of the root is to the database.
  struct Directory {
    bool inside = false;                        // the database's or below it
    const std::string_view* leadsOn = nullptr;  // the rest of the database's path below it
  };
  Directory look(int dirFd);
  // Whether the rest of a path below such a directory is in the database.
  static bool contains(const Directory& dir, std::string_view rest);

 private:
  struct Id {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Id&) const = default;
  };
  struct IdHash {
    size_t operator()(const Id& id) const {
      return std::hash<ino_t>()(id.ino) ^ (std::hash<dev_t>()(id.dev) << 1);
    }
  };
  // A directory on the database's path that exists, and the rest of the
  // path below it.
  struct Level {
    Id id;
    std::string_view rest;
  };

  bool atOrBelowDatabase(Id id, int dirFd);

  Id root_;
  bool rootKnown_ = false;
  Id database_;
  bool databaseExists_ = false;
  std::vector<Level> levels_;
  std::unordered_map<Id, bool, IdHash> belowDatabase_;  // directories walked up from
};

}  // namespace jux
