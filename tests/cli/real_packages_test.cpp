// Repacks real Debian packages as jux packages and checks that installing them
// lays down exactly the tree dpkg-deb extracts: paths, kinds, modes of files
// and directories, symbolic-link targets, contents and hard-link groups. Owners
// are not applied, so a set-ID bit stays only where the recorded owner is the
// one the file gets.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "jux_utils/sys/fs.h"
#include "support/cli_runner.h"
#include "support/superuser.h"
#include "support/temp_dir.h"

namespace jux::test {
namespace {

namespace fs = std::filesystem;

// One entry of a tree, with what the comparison looks at.
struct Node {
  char kind = '?';  // 'd', 'f', 'l'
  mode_t mode = 0;  // for files and directories
  uid_t uid = 0;
  gid_t gid = 0;
  std::string linkTarget;
  off_t size = 0;
  ino_t inode = 0;
  nlink_t links = 0;

  bool operator==(const Node& o) const {
    return kind == o.kind && mode == o.mode && linkTarget == o.linkTarget && size == o.size;
  }
};

using Tree = std::map<std::string, Node>;

std::ostream& operator<<(std::ostream& out, const Node& n) {
  return out << n.kind << " mode " << std::oct << n.mode << std::dec << " size " << n.size
             << " -> '" << n.linkTarget << "'";
}

Tree scanTree(const std::string& top) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    const std::string path = entry.path().string();
    auto st = lstatPath(path);
    if (!st) {
      ADD_FAILURE() << st.error().message();
      continue;
    }
    Node node;
    node.uid = st->st_uid;
    node.gid = st->st_gid;
    if (S_ISDIR(st->st_mode)) {
      node.kind = 'd';
      node.mode = st->st_mode & 07777;
    } else if (S_ISLNK(st->st_mode)) {
      node.kind = 'l';
      node.linkTarget = readLink(path).value_or("?");
    } else if (S_ISREG(st->st_mode)) {
      node.kind = 'f';
      node.mode = st->st_mode & 07777;
      node.size = st->st_size;
      node.inode = st->st_ino;
      node.links = st->st_nlink;
    }
    tree[entry.path().lexically_relative(top).string()] = node;
  }
  return tree;
}

// The sets of paths that share an inode, for files with more than one link.
std::set<std::set<std::string>> hardLinkGroups(const Tree& tree) {
  std::map<ino_t, std::set<std::string>> byInode;
  for (const auto& [path, node] : tree) {
    if (node.kind == 'f' && node.links > 1)
      byInode[node.inode].insert(path);
  }
  std::set<std::set<std::string>> groups;
  for (auto& [inode, paths] : byInode)
    groups.insert(paths);
  return groups;
}

bool sameContents(const std::string& a, const std::string& b) {
  std::ifstream left(a, std::ios::binary);
  std::ifstream right(b, std::ios::binary);
  std::vector<char> bufA(1 << 16), bufB(1 << 16);
  for (;;) {
    left.read(bufA.data(), static_cast<std::streamsize>(bufA.size()));
    right.read(bufB.data(), static_cast<std::streamsize>(bufB.size()));
    if (left.gcount() != right.gcount())
      return false;
    if (!std::equal(bufA.begin(), bufA.begin() + left.gcount(), bufB.begin()))
      return false;
    if (left.gcount() == 0)
      return true;
  }
}

// The installed tree without the package database and the directories made
// only to hold it.
Tree withoutDatabase(Tree tree, const Tree& reference) {
  std::erase_if(tree, [&](const auto& item) {
    const std::string& path = item.first;
    if (path == "var/lib/jux" || path.starts_with("var/lib/jux/"))
      return true;
    return (path == "var" || path == "var/lib") && !reference.contains(path);
  });
  return tree;
}

std::string findDeb(const std::string& name, const std::string& downloadDir) {
  const std::string prefix = name + "_";
  for (const auto& entry : fs::directory_iterator("/var/cache/apt/archives")) {
    const std::string file = entry.path().filename().string();
    if (file.starts_with(prefix) && file.ends_with(".deb"))
      return entry.path().string();
  }
  CliOptions options;
  options.workDir = downloadDir;
  CliResult got = runProgram("/usr/bin/timeout", {"60", "apt-get", "download", name}, options);
  if (got.status != 0)
    return "";
  for (const auto& entry : fs::directory_iterator(downloadDir)) {
    const std::string file = entry.path().filename().string();
    if (file.starts_with(prefix) && file.ends_with(".deb"))
      return entry.path().string();
  }
  return "";
}

bool hasSetId(const Tree& tree, mode_t bit) {
  return std::any_of(tree.begin(), tree.end(), [bit](const auto& item) {
    return item.second.kind == 'f' && (item.second.mode & bit) != 0;
  });
}

// The reference as jux lays it down: what it makes belongs to the running
// user and group, so a set-ID bit for another owner is dropped.
Node asGranted(Node node) {
  if ((node.mode & S_ISUID) != 0 && node.uid != ::geteuid())
    node.mode &= ~S_ISUID;
  if ((node.mode & S_ISGID) != 0 && node.gid != ::getegid())
    node.mode &= ~S_ISGID;
  return node;
}

void expectSameTree(const std::string& referenceDir, const std::string& rootDir) {
  Tree reference = scanTree(referenceDir);
  for (auto& [path, node] : reference)
    node = asGranted(node);
  const Tree installed = withoutDatabase(scanTree(rootDir), reference);
  for (const auto& [path, node] : reference) {
    auto found = installed.find(path);
    if (found == installed.end()) {
      ADD_FAILURE() << "missing " << path;
      continue;
    }
    EXPECT_EQ(found->second, node) << path;
    if (node.kind == 'f' && found->second == node) {
      EXPECT_TRUE(sameContents(referenceDir + "/" + path, rootDir + "/" + path)) << path;
    }
  }
  for (const auto& [path, node] : installed) {
    EXPECT_TRUE(reference.contains(path)) << "extra " << path;
  }
  EXPECT_EQ(hardLinkGroups(installed), hardLinkGroups(reference));
}

struct RealPackage {
  std::string name;
  bool setUserId;  // what the package is picked for, so the test notices a change
  bool setGroupId;
  bool hardLinks;
};

void PrintTo(const RealPackage& p, std::ostream* out) {
  *out << p.name;
}

class RealPackageTest : public ::testing::TestWithParam<RealPackage> {
 protected:
  void SetUp() override {
    if (!test::isRoot())
      GTEST_SKIP() << "installing and removing need root";
  }
};

TEST_P(RealPackageTest, InstallsTheSameTreeAsDpkg) {
  const std::string name = GetParam().name;
  TempDir work;
  makeTree(work / "download");
  const std::string deb = findDeb(name, work / "download");
  if (deb.empty())
    GTEST_SKIP() << "no .deb of " << name << " available";

  ASSERT_EQ(runProgram("/usr/bin/dpkg-deb", {"-x", deb, work / "files"}).status, 0);
  const Tree reference = scanTree(work / "files");
  EXPECT_EQ(hasSetId(reference, S_ISUID), GetParam().setUserId);
  EXPECT_EQ(hasSetId(reference, S_ISGID), GetParam().setGroupId);
  EXPECT_EQ(!hardLinkGroups(reference).empty(), GetParam().hardLinks);
  writeText(work / "pkg.info", "name: " + name +
                                   "\ndescription: repacked\nversion: 1.0\narchitecture: any\n"
                                   "type: binary\n");

  for (const std::string format : {"gnu", "pax"}) {
    SCOPED_TRACE(format);
    const std::string package = work / (name + "-" + format + ".jux");
    CliResult packed = runProgram("/usr/bin/tar", {"--format=" + format, "-czf", package, "-C",
                                                   work.path(), "pkg.info", "files"});
    ASSERT_EQ(packed.status, 0) << packed.err;

    const std::string root = work / ("root-" + format);
    makeTree(root);
    CliResult got = runJux({"install", "-y", "-R", root, package});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_TRUE(got.out.ends_with("Package (" + name + ") was successfully installed!\n"));

    expectSameTree(work / "files", root);
    const std::string files = readText(root + "/var/lib/jux/installed/" + name + "/files");
    EXPECT_EQ(static_cast<size_t>(std::count(files.begin(), files.end(), '\n')), reference.size());

    // Removing it again leaves the root as it was: nothing but the database's
    // own directories.
    CliResult removed = runJux({"remove", "-y", "-R", root, name});
    ASSERT_EQ(removed.status, 0) << removed.err;
    std::vector<std::string> left;
    for (const auto& [path, node] : scanTree(root))
      left.push_back(path);
    EXPECT_EQ(left,
              (std::vector<std::string>{"var", "var/lib", "var/lib/jux", "var/lib/jux/installed"}));
  }
}

// passwd: set-user-id root programs, set-group-id shadow ones (the bit is
// dropped) and symbolic links; perl-base: a hard link among a thousand and
// more files.
INSTANTIATE_TEST_SUITE_P(Debian, RealPackageTest,
                         ::testing::Values(RealPackage{"passwd", true, true, false},
                                           RealPackage{"perl-base", false, false, true}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace jux::test
