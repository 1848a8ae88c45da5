#include "jux_utils/package_utils/shared_paths.h"

#include <fcntl.h>

#include <string_view>
#include <unordered_set>

#include "jux_utils/package_utils/database.h"
#include "jux_utils/package_utils/files_list_reader.h"
#include "jux_utils/sys/fd.h"
#include "jux_utils/sys/fs.h"
#include "jux_utils/sys/paths.h"

namespace jux {

namespace {

bool isDirectoryEntry(std::string_view entry) {
  return !entry.empty() && entry.back() == '/';
}

// Whether cleanPath would return the text unchanged, checked without
// allocating: most stored paths are clean, and the lists of every other
// record pass through here.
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
    start = end + 1;
  }
  return true;
}

// The paths still to be decided, as cleaned texts, and those found shared.
class Candidates {
 public:
  explicit Candidates(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
      if (!isDirectoryEntry(file))
        cleaned_.insert(cleanPath(file));
    }
    for (const std::string& path : cleaned_)
      pending_.insert(path);
  }

  bool nothingPending() const { return pending_.empty(); }

  // Marks the line of another record's list as shared when it is a candidate.
  void see(std::string_view line) {
    while (isDirectoryEntry(line))
      line.remove_suffix(1);
    if (isClean(line)) {
      settle(line);
      return;
    }
    scratch_ = cleanPath(line);
    settle(scratch_);
  }

  bool isShared(const std::string& entry) const {
    return !isDirectoryEntry(entry) && !pending_.contains(cleanPath(entry));
  }

 private:
  void settle(std::string_view path) { pending_.erase(path); }

  std::unordered_set<std::string> cleaned_;
  std::unordered_set<std::string_view> pending_;  // views into cleaned_
  std::string scratch_;
};

}  // namespace

Result<std::vector<std::string>> withoutSharedPaths(std::vector<std::string> files,
                                                    const std::string& pkg,
                                                    const std::string& rootDir) {
  Candidates candidates(files);
  if (candidates.nothingPending())
    return files;  // nothing but directories
  auto names = GetInstalledPackages(rootDir);
  if (!names)
    return fail(names.error());

  const std::string installedDir = installedDirOf(rootDir);
  Fd dir(::open(installedDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir)
    return files;  // no database, so no other record
  FilesListReader reader;
  std::string listPath;
  for (const std::string& name : *names) {
    if (name == pkg)
      continue;
    listPath.assign(name).append("/files");
    if (!reader.openAt(dir.get(), listPath))
      continue;
    while (auto line = reader.nextLine()) {
      candidates.see(*line);
      if (candidates.nothingPending())
        break;
    }
    if (candidates.nothingPending())
      break;
  }

  std::vector<std::string> kept;
  kept.reserve(files.size());
  for (std::string& file : files) {
    if (!candidates.isShared(file))
      kept.push_back(std::move(file));
  }
  return kept;
}

}  // namespace jux
