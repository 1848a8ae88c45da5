#pragma once

#include <string_view>

namespace jux {

// Where the database lives below a root. The root's own code must know it:
// nothing a package lays down or sweeps may touch it, and the journal lies
// in it.
inline constexpr const char* kDatabaseDir = "var/lib/jux";
inline constexpr const char* kInstalledDir = "var/lib/jux/installed";

// Whether a relative path (cleaned) is the database's directory or lies
// below it: no package may lay anything there.
inline bool isDatabasePath(std::string_view rel) {
  constexpr std::string_view dir = kDatabaseDir;
  return rel.starts_with(dir) && (rel.size() == dir.size() || rel[dir.size()] == '/');
}

}  // namespace jux
