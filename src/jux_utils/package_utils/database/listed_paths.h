#pragma once

#include <string_view>

namespace jux {

// The texts of files lists, as records hold them: relative paths, a
// directory's with a trailing "/".

inline bool isDirectoryEntry(std::string_view entry) {
  return !entry.empty() && entry.back() == '/';
}

inline std::string_view withoutTrailingSlashes(std::string_view path) {
  while (isDirectoryEntry(path))
    path.remove_suffix(1);
  return path;
}

// The last component of a cleaned path.
inline std::string_view lastComponent(std::string_view clean) {
  const size_t slash = clean.rfind('/');
  return slash == std::string_view::npos ? clean : clean.substr(slash + 1);
}

// Whether a cleaned path names something below the root: not the root
// itself, and not climbing out of it.
inline bool isBelowRoot(std::string_view clean) {
  return !clean.empty() && clean != "." && clean != ".." && !clean.starts_with("../");
}

}  // namespace jux
