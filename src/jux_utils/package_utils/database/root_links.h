#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jux_utils/package_utils/root/root.h"

namespace jux {

// Where the link open at linkFd (O_PATH, at the relative path rel) leads, as
// a cleaned relative path, resolved as the root resolves it: an absolute
// target from the root, ".." stopping there. nullopt when it cannot be read.
std::optional<std::string> linkTargetInRoot(int linkFd, std::string_view rel);

// The links among the root's own entries (bin -> usr/bin, lib64 -> lib on a
// merged system) and where each leads, hop by hop. A listed path that passes
// through one reaches its file through every place of the chain, so a link
// on that chain is still in use however the path is spelt.
class RootLinks {
 public:
  static RootLinks of(const Root& root);

  bool empty() const { return names_.empty(); }
  // Whether the cleaned path passes through one of them.
  bool passesThrough(std::string_view clean) const;
  // The path spelt through each place the chain of its first component
  // leads to in turn: lib64/x with lib64 -> lib -> usr/lib gives lib/x and
  // usr/lib/x.
  std::vector<std::string> respellings(std::string_view clean) const;

 private:
  std::vector<std::string> names_;              // sorted
  std::vector<std::vector<std::string>> hops_;  // each name's chain
};

}  // namespace jux
