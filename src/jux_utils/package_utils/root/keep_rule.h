#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "jux_utils/package_utils/root/root.h"

namespace jux {

// A package's keep list, for both payloads: a regular file it names, by the
// name the payload gives it (a member's name less files/, a build output's
// path), is left as it is when something that resolves stands at its place.
// Names are compared exactly.
class KeepRule {
 public:
  explicit KeepRule(const std::vector<std::string>& keep) : names_(keep.begin(), keep.end()) {}

  bool names(std::string_view name) const { return !names_.empty() && names_.contains(name); }
  // Whether the file at rel, of that name, stays as it is.
  bool keeps(std::string_view name, const Root& root, const std::string& rel) const {
    return names(name) && root.exists(rel);
  }
  // The line that says so.
  static void report(const Root& root, const std::string& path);

 private:
  std::set<std::string, std::less<>> names_;
};

}  // namespace jux
