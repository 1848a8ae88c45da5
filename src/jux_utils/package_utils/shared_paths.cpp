#include "jux_utils/package_utils/shared_paths.h"

#include <fcntl.h>

#include <deque>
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

// The paths still to be decided, as cleaned texts. Most stored paths are
// clean already: those are looked up as views of the caller's entries, which
// must stay unchanged while the candidates live; only the others are copied.
class Candidates {
 public:
  explicit Candidates(const std::vector<std::string>& files) {
    pending_.reserve(files.size());
    for (const std::string& file : files) {
      if (isDirectoryEntry(file))
        continue;
      if (isClean(file)) {
        pending_.insert(file);
      } else {
        cleaned_.push_back(cleanPath(file));
        pending_.insert(cleaned_.back());
      }
    }
  }

  bool nothingPending() const { return pending_.empty(); }

  // Marks the line of another record's list as shared when it is a candidate.
  void see(std::string_view line) {
    while (isDirectoryEntry(line))
      line.remove_suffix(1);
    pending_.erase(cleaned(line));
  }

  bool isShared(const std::string& entry) {
    return !isDirectoryEntry(entry) && !pending_.contains(cleaned(entry));
  }

 private:
  std::string_view cleaned(std::string_view path) {
    if (isClean(path))
      return path;
    scratch_ = cleanPath(path);
    return scratch_;
  }

  std::deque<std::string> cleaned_;  // its elements stay where they are
  std::unordered_set<std::string_view> pending_;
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

  // Decided before anything moves: the candidates view the entries.
  std::vector<bool> shared(files.size());
  for (size_t i = 0; i < files.size(); ++i)
    shared[i] = candidates.isShared(files[i]);
  std::vector<std::string> kept;
  kept.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    if (!shared[i])
      kept.push_back(std::move(files[i]));
  }
  return kept;
}

}  // namespace jux
