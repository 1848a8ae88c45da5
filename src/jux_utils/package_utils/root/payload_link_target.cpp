#include "jux_utils/package_utils/root/payload_link_target.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "jux_utils/sys/fs.h"

namespace jux {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

// The directory's path relative to the root, found by what the kernel
// calls both; nullopt where that cannot be told.
std::optional<std::string> relativeToRoot(const Root& root, int dirFd) {
  const auto rootPath = pathOfDescriptor(root.fd());
  const auto dirPath = pathOfDescriptor(dirFd);
  if (!rootPath || !dirPath)
    return std::nullopt;
  if (*dirPath == *rootPath)
    return std::string();
  const std::string prefix = *rootPath == "/" ? "/" : *rootPath + "/";
  if (!dirPath->starts_with(prefix))
    return std::nullopt;
  return dirPath->substr(prefix.size());
}

std::optional<std::string> readLinkAt(int dirFd, const char* name) {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlinkat(dirFd, name, buffer, sizeof buffer);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer)
    return std::nullopt;
  return std::string(buffer, static_cast<size_t>(length));
}

// The directory a text names, resolved inside the root ("" is the root).
Fd openDirectoryText(const Root& root, const std::string& text) {
  if (text.empty())
    return Fd(::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0));
  return Fd(root.openRaw(text, O_PATH | O_DIRECTORY));
}

}  // namespace

std::optional<DanglingLinkTarget> danglingLinkTarget(const Root& root, const std::string& rel) {
  if (!root.exists() || rel.empty())
    return std::nullopt;
  const RelativeParts parts = splitRelative(rel);
  Fd dir = openDirectoryText(root, std::string(parts.dir));
  std::string name = rel.substr(parts.nameAt);
  for (int links = 0; dir && links <= kMaxLinks; ++links) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The end of the chain: a name missing in a directory that exists.
      if (errno != ENOENT || links == 0)
        return std::nullopt;
      auto dirRel = relativeToRoot(root, dir.get());
      if (!dirRel)
        return std::nullopt;
      return DanglingLinkTarget{std::move(dir), std::move(*dirRel), name};
    }
    if (!S_ISLNK(st.st_mode))
      return std::nullopt;
    auto target = readLinkAt(dir.get(), name.c_str());
    auto linkDir = relativeToRoot(root, dir.get());
    if (!target || !linkDir)
      return std::nullopt;
    while (target->size() > 1 && target->ends_with('/'))
      target->pop_back();
    // Resolved as the kernel resolves it, inside the root: an absolute
    // target from the root, a relative one from the link's directory; the
    // text is never cleaned, for ".." after a link leads where the link does.
    const size_t slash = target->rfind('/');
    name = slash == std::string::npos ? *target : target->substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
      return std::nullopt;
    std::string dirText = slash == std::string::npos ? "" : target->substr(0, slash);
    if (target->starts_with('/')) {
      dirText.erase(0, dirText.find_first_not_of('/') == std::string::npos
                           ? dirText.size()
                           : dirText.find_first_not_of('/'));
    } else if (!linkDir->empty()) {
      dirText = dirText.empty() ? *linkDir : *linkDir + "/" + dirText;
    }
    dir = openDirectoryText(root, dirText);
  }
  return std::nullopt;
}

}  // namespace jux
