/*
 * Accepts a relative path only when each component is a real name, judging the text alone.
 */
#include "jux_utils/package_utils/listed_paths.h"

namespace jux {

bool isClean(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/')
    return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..")
      return false;
    // After the last component this is size() + 1, which ends the loop.
    start = end + 1;
  }
  return true;
}

}  // namespace jux
