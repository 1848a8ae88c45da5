/*
 * Turns a directory tree into a map from relative path to a text describing the entry, and reports
 * how two such maps differ. The recursion fills a single map handed down by reference, and the
 * comparison prints a bounded list of lines.
 */
#include "support/tree_snapshot.h"

#include <sys/stat.h>

#include <vector>

#include "jux_utils/sys/fs.h"

namespace jux::test {

namespace {

constexpr size_t kMostLines = 12;

// rel is empty or ends in '/', so rel + name is the key in out. A failed ASSERT returns from this
// level only; the levels above carry on with the test marked as failed.
void snapshotInto(const std::string& dir, const std::string& rel, const std::set<std::string>& skip,
                  const std::set<std::string>& unlisted, Snapshot& out) {
  auto names = listDir(dir);
  ASSERT_TRUE(names) << names.error().message();
  for (const std::string& name : *names) {
    const std::string path = dir + "/" + name;
    const std::string relPath = rel + name;
    if (skip.contains(relPath))
      continue;
    auto st = lstatPath(path);
    ASSERT_TRUE(st) << st.error().message();
    const std::string mode = std::to_string(st->st_mode & 07777);
    if (S_ISDIR(st->st_mode)) {
      if (!unlisted.contains(relPath))
        out[relPath] = "dir " + mode;
      snapshotInto(path, relPath + "/", skip, unlisted, out);
    } else if (S_ISLNK(st->st_mode)) {
      out[relPath] = "link -> " + readLink(path).value_or("<unreadable>");
    } else if (S_ISREG(st->st_mode)) {
      // The mode is printed in decimal: a 0644 file with one link holding "hi" becomes "file 420
      // x1 hi".
      out[relPath] = "file " + mode + " x" + std::to_string(st->st_nlink) + " " +
                     readFile(path).value_or("<unreadable>");
    } else {
      out[relPath] = "other " + std::to_string(st->st_mode);
    }
  }
}

}  // namespace

Snapshot snapshotOf(const std::string& dir, const std::set<std::string>& skip,
                    const std::set<std::string>& unlisted) {
  Snapshot out;
  snapshotInto(dir, "", skip, unlisted, out);
  return out;
}

// Cuts after 70 bytes and then adds "...", so a cut text is 73 bytes long.
std::string shorten(std::string text) {
  for (char& c : text) {
    if (c == '\n')
      c = ' ';
  }
  return text.size() > 70 ? text.substr(0, 70) + "..." : text;
}

std::string differences(const Snapshot& want, const Snapshot& got) {
  std::vector<std::string> lines;
  for (const auto& [path, what] : want) {
    auto it = got.find(path);
    if (it == got.end())
      lines.push_back("missing " + path + ": " + shorten(what));
    else if (it->second != what)
      lines.push_back("changed " + path + ": " + shorten(what) + " => " + shorten(it->second));
  }
  for (const auto& [path, what] : got) {
    if (!want.contains(path))
      lines.push_back("untracked " + path + ": " + shorten(what));
  }
  std::string out;
  for (size_t i = 0; i < lines.size() && i < kMostLines; ++i)
    out += lines[i] + "\n";
  // With 15 differences, 12 are printed, followed by "... and 3 more".
  if (lines.size() > kMostLines)
    out += "... and " + std::to_string(lines.size() - kMostLines) + " more\n";
  return out;
}

}  // namespace jux::test
