#include "jux_utils/package_utils/root/payload_database.h"

#include <fcntl.h>

#include "jux_utils/package_utils/root/database_paths.h"
#include "jux_utils/sys/fd.h"

namespace jux {

namespace {

// Deeper than any real tree: a walk up that goes on longer is given up.
constexpr int kMaxDepth = 4096;

bool startsPath(std::string_view rest, std::string_view path) {
  return rest.starts_with(path) && (rest.size() == path.size() || rest[path.size()] == '/');
}

}  // namespace

PayloadDatabase::PayloadDatabase(const Root& root) {
  struct stat st {};
  if (!root.exists() || ::fstat(root.fd(), &st) != 0)
    return;
  root_ = {st.st_dev, st.st_ino};
  rootKnown_ = true;
  const std::string_view path = kDatabaseDir;
  levels_.push_back({root_, path});
  for (size_t slash = path.find('/');; slash = path.find('/', slash + 1)) {
    const std::string prefix(path.substr(0, slash));
    Fd dir(root.openRaw(prefix, O_PATH | O_DIRECTORY));
    if (!dir || ::fstat(dir.get(), &st) != 0)
      break;
    const Id id{st.st_dev, st.st_ino};
    if (slash == std::string_view::npos) {
      database_ = id;
      databaseExists_ = true;
      break;
    }
    levels_.push_back({id, path.substr(slash + 1)});
  }
}

PayloadDatabase::Directory PayloadDatabase::look(int dirFd) {
  Directory dir;
  struct stat st {};
  if (!rootKnown_ || ::fstat(dirFd, &st) != 0)
    return dir;
  const Id id{st.st_dev, st.st_ino};
  dir.inside = databaseExists_ && atOrBelowDatabase(id, dirFd);
  for (const Level& level : levels_) {
    if (level.id == id)
      dir.leadsOn = &level.rest;
  }
  return dir;
}

bool PayloadDatabase::contains(const Directory& dir, std::string_view rest) {
  return dir.inside || (dir.leadsOn != nullptr && startsPath(rest, *dir.leadsOn));
}

// Walks up from the directory until the database, the root, or a directory
// walked from before; the answer holds for every directory on the way.
bool PayloadDatabase::atOrBelowDatabase(Id id, int dirFd) {
  std::vector<Id> walked;
  Fd held;
  int fd = dirFd;
  bool below = false;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    if (id == database_) {
      below = true;
      break;
    }
    if (id == root_)
      break;
    if (auto known = belowDatabase_.find(id); known != belowDatabase_.end()) {
      below = known->second;
      break;
    }
    walked.push_back(id);
    Fd parent(::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!parent || ::fstat(parent.get(), &st) != 0)
      break;
    const Id up{st.st_dev, st.st_ino};
    if (up == id)
      break;  // the top of the file system
    held = std::move(parent);
    fd = held.get();
    id = up;
  }
  for (const Id& each : walked)
    belowDatabase_[each] = below;
  return below;
}

}  // namespace jux
