/*
 * Path arithmetic on text alone, built on one normal form. Joining, relating and containment tests
 * first bring their input to that form through cleanPath, so they can compare plain strings or
 * components. The two plain-name checks do the opposite: they judge the text as given and refuse
 * what cleaning would have folded away. As ".." cancels the name before it without asking the
 * disk, the result can differ from the kernel's where that name is a symbolic link.
 */
#include "jux_utils/sys/paths.h"

#include <vector>

namespace jux {

namespace {

// The views point into the caller's text, which must outlive them. Empty components are skipped.
std::vector<std::string_view> splitComponents(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    if (end > start)
      parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty())
    return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view part : splitComponents(path)) {
    if (part == ".")
      continue;
    if (part == "..") {
      // A kept ".." cannot be cancelled by another: "a/../../b" gives "../b", while "/../b" gives
      // "/b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0)
      out += '/';
    out += kept[i];
  }
  if (out.empty())
    return ".";
  return out;
}

std::string joinPath(std::string_view base, std::string_view element) {
  if (base.empty() && element.empty())
    return "";
  if (base.empty())
    return cleanPath(element);
  if (element.empty())
    return cleanPath(base);
  // An absolute element still lands below base: "/r" and "/etc" give "/r/etc". A ".." in it can
  // climb out, though: "/r" and "../x" give "/x".
  std::string joined(base);
  joined += '/';
  joined += element;
  return cleanPath(joined);
}

std::optional<std::string> relativePath(std::string_view root, std::string_view target) {
  std::string base = cleanPath(root);
  std::string dest = cleanPath(target);
  if (base == dest)
    return ".";
  const bool baseRooted = base.front() == '/';
  const bool destRooted = dest.front() == '/';
  if (baseRooted != destRooted)
    return std::nullopt;

  std::string_view baseView = base;
  std::string_view destView = dest;
  if (baseRooted) {
    baseView.remove_prefix(1);
    destView.remove_prefix(1);
  }
  // The current directory counts as no component, otherwise "." to "a" would give "../a".
  if (baseView == ".")
    baseView = {};
  auto baseParts = splitComponents(baseView);
  auto destParts = splitComponents(destView);
  size_t common = 0;
  while (common < baseParts.size() && common < destParts.size() &&
         baseParts[common] == destParts[common]) {
    ++common;
  }
  std::string out;
  auto append = [&out](std::string_view part) {
    if (!out.empty())
      out += '/';
    out += part;
  };
  // One step up for each base component past the shared ones: "/a/b" to "/a/c/d" gives "../c/d".
  for (size_t i = common; i < baseParts.size(); ++i)
    append("..");
  for (size_t i = common; i < destParts.size(); ++i)
    append(destParts[i]);
  return out;
}

bool isWithin(std::string_view root, std::string_view path) {
  std::string base = cleanPath(root);
  std::string dest = cleanPath(path);
  if (base == dest)
    return true;
  if (base == "/")
    return dest.front() == '/';
  if (base == ".")
    return dest != ".." && !dest.starts_with("../") && dest.front() != '/';
  // The "/" after the prefix keeps "/a/bc" from counting as inside "/a/b".
  return dest.size() > base.size() && dest.starts_with(base) && dest[base.size()] == '/';
}

bool isPlainName(std::string_view name) {
  // The explicit length 2 keeps the NUL in the searched set.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool isPlainRelativePath(std::string_view path) {
  if (path.empty())
    return false;
  // The "<=" lets a trailing "/" yield a last, empty component, so "a/" is refused.
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    if (!isPlainName(path.substr(start, end - start)))
      return false;
    start = end + 1;
  }
  return true;
}

}  // namespace jux
