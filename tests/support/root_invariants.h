#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace jux::test {

// A payload member for a test's package, named below files/.
struct Member {
  char kind;  // 'f' file, 'd' directory, 'l' symbolic link
  std::string name;
  std::string data;  // content of a file, target of a link
};

inline Member F(std::string name, std::string content = "data") {
  return {'f', std::move(name), std::move(content)};
}
inline Member D(std::string name) {
  return {'d', std::move(name), ""};
}
inline Member L(std::string name, std::string target) {
  return {'l', std::move(name), std::move(target)};
}

// Every entry below dir (dir itself left out), skipping the path skip and
// what lies below it, one line each with its name, mode, size, inode, link
// count and change time: any write, removal, link or mode change below dir
// shows up as a difference.
std::string describeTree(const std::string& dir, const std::string& skip = "");

// Lookups of a root-relative path as a chroot into root would make them:
// every link on the way, absolute or climbing, resolves inside the root
// (openat2 with RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS). A trailing '/' is
// dropped; the final component is not followed unless said so. They never
// block on a FIFO.
std::optional<struct stat> lstatInRoot(const std::string& root, const std::string& rel);
std::optional<struct stat> statInRoot(const std::string& root, const std::string& rel);
bool existsInRoot(const std::string& root, const std::string& rel);

// What stands at the path, for comparing in tests: "absent", "dir",
// "file <content>", "link <target>" or "other".
std::string describeInRoot(const std::string& root, const std::string& rel);

// The lines of a record's files list; nullopt when the record is damaged (its
// directory, or the list, is a link or not of its kind) or missing. The
// database is looked up inside the root.
std::optional<std::vector<std::string>> recordedFiles(const std::string& root,
                                                      const std::string& name);

// The names in the database directory (looked up inside the root), sorted.
std::vector<std::string> recordNames(const std::string& root);

// "name: path" for every path a readable record lists that does not exist in
// the root: empty when the database matches the tree.
std::vector<std::string> listedButMissing(const std::string& root);

// The paths of a removed package's list that are still there although
// nothing may keep them: the object is reached by no path another readable
// record lists (nor by a directory or link on the way to one), it is no
// directory holding entries, and no non-directory standing where a
// directory entry was recorded. A link goes whatever it points at.
std::vector<std::string> leftoversOf(const std::string& root,
                                     const std::vector<std::string>& removedFiles);

}  // namespace jux::test
