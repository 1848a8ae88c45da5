/*
 * Finds the symbolic links directly under the root, follows each one hop by hop, and uses the
 * recorded chains to respell paths. RootLinks::of builds two parallel lists, names_ and hops_, and
 * the lookups afterwards read only these, never the disk. A root that cannot be opened or listed
 * yields no links.
 */
#include "jux_utils/package_utils/database/root_links.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <numeric>

#include "jux_utils/sys/directory_reader.h"
#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/paths.h"

namespace jux {

namespace {

// A chain longer than this is a loop.
constexpr int kMostHops = 40;

}  // namespace

std::optional<std::string> linkTargetInRoot(int linkFd, std::string_view rel) {
  char target[PATH_MAX];
  // The empty path makes readlinkat read the link linkFd itself refers to. The result has no
  // terminating NUL, hence the explicit length below.
  const ssize_t n = ::readlinkat(linkFd, "", target, sizeof target);
  if (n <= 0)
    return std::nullopt;
  const std::string_view text(target, static_cast<size_t>(n));
  // A relative target starts from the link's own directory: usr/lib64 -> lib joins to /usr/lib and
  // returns usr/lib.
  std::string joined = "/";
  if (text.front() != '/') {
    const size_t slash = rel.rfind('/');
    if (slash != std::string_view::npos)
      joined.append(rel.substr(0, slash)).append("/");
  }
  joined.append(text);
  std::string clean = cleanPath(joined);
  clean.erase(0, 1);
  return clean;
}

RootLinks RootLinks::of(const Root& root) {
  RootLinks links;
  const int fd = ::openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return links;
  auto names = readDirectoryNames(fd, root.cleanText());
  if (!names)
    return links;
  for (const std::string& name : *names) {
    std::vector<std::string> hops;
    std::string place = name;
    // An entry that is no link breaks out at hop 0 with hops empty, so it is not recorded; a loop
    // keeps its first 40 hops.
    for (int hop = 0; hop < kMostHops; ++hop) {
      Fd link(root.openRaw(place, O_PATH | O_NOFOLLOW));
      struct stat st {};
      if (!link || ::fstat(link.get(), &st) != 0 || !S_ISLNK(st.st_mode))
        break;
      auto next = linkTargetInRoot(link.get(), place);
      if (!next || next->empty() || *next == ".")
        break;
      hops.push_back(*next);
      place = std::move(*next);
    }
    if (!hops.empty()) {
      links.names_.push_back(name);
      links.hops_.push_back(std::move(hops));
    }
  }
  return links;  // names come sorted, and so stay
}

bool RootLinks::passesThrough(std::string_view clean) const {
  const size_t slash = clean.find('/');
  // Needs names_ sorted; a bare lib has no slash and does not count.
  return slash != std::string_view::npos &&
         std::binary_search(names_.begin(), names_.end(), clean.substr(0, slash));
}

std::vector<std::string> RootLinks::respellings(std::string_view clean) const {
  const size_t slash = clean.find('/');
  if (slash == std::string_view::npos)
    return {};
  const auto it = std::lower_bound(names_.begin(), names_.end(), clean.substr(0, slash));
  if (it == names_.end() || *it != clean.substr(0, slash))
    return {};
  std::vector<std::string> spelt;
  // The suffix keeps its slash: usr/lib + /x.
  for (const std::string& hop : hops_[static_cast<size_t>(it - names_.begin())])
    spelt.push_back(hop + std::string(clean.substr(slash)));
  return spelt;
}

}  // namespace jux
