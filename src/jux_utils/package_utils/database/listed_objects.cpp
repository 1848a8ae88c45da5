#include "jux_utils/package_utils/database/listed_objects.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "jux_utils/sys/fd.h"

namespace jux {

namespace {

bool isMissing(int code) {
  return code == ENOENT || code == ENOTDIR;
}

}  // namespace

std::optional<ObjectId> ListedObjects::directory(std::string_view clean) {
  if (asked_ && clean == dir_)
    return id_;
  asked_ = true;
  dir_.assign(clean);
  id_.reset();
  if (!dir_.empty() && missingOnTheWay(dir_))
    return id_;
  id_ = lookUp(dir_);
  if (id_)
    found_.insert(dir_);
  else if (isMissing(errno) && !dir_.empty())
    missing_.insert(dir_);
  return id_;
}

// Whether a directory above dir is missing. The directories above are looked
// at from the top, each the first time it is met: with a package's tree
// gone, the first lookup finds its top missing, and every directory below it
// costs none.
bool ListedObjects::missingOnTheWay(std::string_view dir) {
  for (size_t slash = dir.find('/'); slash != std::string_view::npos;
       slash = dir.find('/', slash + 1)) {
    const std::string_view above = dir.substr(0, slash);
    if (found_.contains(above))
      continue;
    if (missing_.contains(above))
      return true;
    const std::string text(above);
    if (lookUp(text)) {
      found_.insert(text);
      continue;
    }
    if (!isMissing(errno))
      return false;  // not known to be missing: the lookup of dir tells
    missing_.insert(text);
    return true;
  }
  return missing_.contains(dir);
}

// errno tells why when there is none.
std::optional<ObjectId> ListedObjects::lookUp(const std::string& dir) const {
  struct stat st {};
  if (dir.empty()) {
    if (!root_.exists() || ::fstat(root_.fd(), &st) != 0)
      return std::nullopt;
    return ObjectId{st.st_dev, st.st_ino};
  }
  Fd fd(root_.openRaw(dir, O_PATH | O_DIRECTORY));
  if (!fd || ::fstat(fd.get(), &st) != 0)
    return std::nullopt;
  return ObjectId{st.st_dev, st.st_ino};
}

}  // namespace jux
