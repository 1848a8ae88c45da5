#include "jux_utils/package_utils/database/files_list_search.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace jux {
namespace {

using test::makeTree;
using test::TempDir;
using test::writeText;
using Owners = std::vector<std::vector<PathOwner>>;

class OwnersOfTest : public ::testing::Test {
 protected:
  std::string r(const std::string& relative) const { return root.path() + "/" + relative; }
  void link(const std::string& target, const std::string& at) const {
    ASSERT_EQ(::symlink(target.c_str(), r(at).c_str()), 0) << at;
  }
  void writeRecord(const std::string& name, const std::string& files) {
    names.push_back(name);
    makeTree(r("var/lib/jux/installed/" + name));
    writeText(r("var/lib/jux/installed/" + name + "/info"), "name: " + name + "\n");
    writeText(r("var/lib/jux/installed/" + name + "/files"), files);
  }
  Owners ownersOf(const std::vector<std::string>& entries) {
    const Root handle = Root::open(root.path());
    Database database(handle);
    FilesListSearch search(database);
    auto owners = search.ownersOf(names, entries);
    EXPECT_TRUE(owners) << owners.error().message();
    return owners ? *owners : Owners{};
  }

  TempDir root;
  std::vector<std::string> names;
};

// Another spelling of a directory can only come through a link, wherever on
// the way it stands: at the top, deep down, relative or absolute, on the
// asked path's way or the listed one's. A real directory of another name,
// or one with the same name elsewhere, is another directory.
TEST_F(OwnersOfTest, FindsTheSameFileThroughALinkAnywhereOnEitherWay) {
  makeTree(r("usr/lib/sub"));
  makeTree(r("usr/lib2/sub"));
  makeTree(r("opt/a/b"));
  writeText(r("usr/lib/sub/x"), "");
  writeText(r("usr/lib2/sub/x"), "");
  link("lib", "usr/lib64");             // deep, relative
  link("/usr/lib/sub", "opt/a/b/sub");  // deeper, absolute: inside the root
  link("../../usr/lib", "opt/a/lib");   // climbing, then down
  link("usr/lib/sub", "sub");           // at the top
  writeRecord("plain", "usr/lib/sub/x\n");
  writeRecord("deep", "usr/lib64/sub/x\n");
  writeRecord("deeper", "opt/a/b/sub/x\n");
  writeRecord("climbing", "opt/a/lib/sub/x\n");
  writeRecord("top", "sub/x\n");
  writeRecord("other", "usr/lib2/sub/x\nopt/a/b/x\nopt/gone/sub/x\nusr/lib/sub/x/\n");
  const std::vector<PathOwner> plainAsked = {{"plain", ""},
                                             {"deep", "usr/lib64/sub/x"},
                                             {"deeper", "opt/a/b/sub/x"},
                                             {"climbing", "opt/a/lib/sub/x"},
                                             {"top", "sub/x"}};
  const Owners owners = ownersOf({"usr/lib/sub/x", "opt/a/b/sub/x", "usr/lib2/sub/x"});
  ASSERT_EQ(owners.size(), 3u);
  EXPECT_EQ(owners[0], plainAsked);
  EXPECT_EQ(owners[1], (std::vector<PathOwner>{{"plain", "usr/lib/sub/x"},
                                               {"deep", "usr/lib64/sub/x"},
                                               {"deeper", ""},
                                               {"climbing", "opt/a/lib/sub/x"},
                                               {"top", "sub/x"}}));
  EXPECT_EQ(owners[2], (std::vector<PathOwner>{{"other", ""}}));
}

// The root's own entries, reached through a link to the root too.
TEST_F(OwnersOfTest, FindsTheRootsOwnEntriesThroughALinkToTheRoot) {
  makeTree(r("opt"));
  writeText(r("t"), "");
  link("/", "opt/up");
  writeRecord("top", "t\n");
  writeRecord("up", "opt/up/t\n");
  writeRecord("other", "opt/t\nt/\n");
  EXPECT_EQ(ownersOf({"t"}), (Owners{{{"top", ""}, {"up", "opt/up/t"}}}));
  EXPECT_EQ(ownersOf({"opt/up/t"}), (Owners{{{"top", "t"}, {"up", ""}}}));
}

// A directory mounted a second time inside the root is one directory under
// two names, though no link shows it: found in a mount namespace of the
// test's own, where the root may mount.
TEST_F(OwnersOfTest, FindsTheSameFileThroughABindMount) {
  makeTree(r("data/real"));
  makeTree(r("mnt"));
  writeText(r("data/real/x"), "");
  writeRecord("real", "data/real/x\n");
  writeRecord("mounted", "mnt/x\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(r("data/real").c_str(), r("mnt").c_str(), nullptr, MS_BIND, nullptr) != 0)
      ::_exit(77);
    const Owners owners = ownersOf({"mnt/x", "data/real/x"});
    const bool found = owners == Owners{{{"real", "data/real/x"}, {"mounted", ""}},
                                        {{"real", ""}, {"mounted", "mnt/x"}}};
    ::_exit(found && !::testing::Test::HasFailure() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no mount namespace to be had";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the owners through the bind mount differ";
}

}  // namespace
}  // namespace jux
