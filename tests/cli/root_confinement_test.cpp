// Roots that hold symbolic links, installed into and removed from through the
// real binary. A path below the root is resolved as if the root were "/": a
// link in the root, absolute or climbing, leads to a place inside it
// (root/var/run -> /run reaches root/run), so nothing outside the root is
// ever written, linked or removed. Two paths are the same file when they
// resolve to the same object, however they are spelt, so an upgrade or a
// removal never deletes a file that a listed path still reaches.
//
// Each scenario runs in its own scratch directory holding the root and a
// victim directory beside it. Every run of jux happens in a private mount
// namespace with the victim bound over /run, so a link to /run that is
// followed on the running system lands in the victim, never in the host's
// /run. After every step: the victim and everything else outside the root
// is unchanged (inode and change time included), and every path any record
// lists exists in the root.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/cli_runner.h"
#include "support/package_builder.h"
#include "support/superuser.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

namespace fs = std::filesystem;
using test::CliOptions;
using test::CliResult;
using test::PackageBuilder;
using test::writeText;
using Lines = std::vector<std::string>;
using AddMembers = std::function<void(PackageBuilder&)>;

std::optional<std::string> readWhole(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0)
      return std::nullopt;
    if (n == 0)
      return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> readPlain(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  auto data = readWhole(fd);
  ::close(fd);
  return data;
}

Lines splitLines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

bool isDirectoryEntry(const std::string& entry) {
  return !entry.empty() && entry.back() == '/';
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

// Opens rel beneath root the way a chroot would see it: every link on the
// way, absolute or climbing, stays inside the root. A final link is followed
// only when asked; O_PATH opens the link itself otherwise.
int openInRoot(const std::string& root, const std::string& rel, int flags, bool followFinal) {
  const int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0)
    return -1;
  struct open_how how {};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC | (followFinal ? 0 : O_NOFOLLOW));
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  const std::string name = rel.empty() ? "." : rel;
  // The kernel asks for another try when a rename anywhere raced with the
  // lookup of "..": other tests rename all the time.
  int fd = -1;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    fd = static_cast<int>(::syscall(SYS_openat2, rootFd, name.c_str(), &how, sizeof how));
    if (fd >= 0 || errno != EAGAIN)
      break;
  }
  ::close(rootFd);
  return fd;
}

std::optional<struct stat> statInRoot(const std::string& root, const std::string& rel,
                                      bool followFinal) {
  const int fd = openInRoot(root, withoutTrailingSlashes(rel), O_PATH, followFinal);
  if (fd < 0)
    return std::nullopt;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok)
    return std::nullopt;
  return st;
}

bool existsInRoot(const std::string& root, const std::string& rel) {
  return statInRoot(root, rel, false).has_value();
}

std::optional<std::string> readInRoot(const std::string& root, const std::string& rel) {
  const int fd = openInRoot(root, rel, O_RDONLY | O_NONBLOCK, true);
  if (fd < 0)
    return std::nullopt;
  auto data = readWhole(fd);
  ::close(fd);
  return data;
}

// Whether rel, resolved inside the root, is a directory with no entries.
bool isEmptyDirectoryInRoot(const std::string& root, const std::string& rel) {
  const int fd = openInRoot(root, withoutTrailingSlashes(rel), O_RDONLY | O_DIRECTORY, false);
  if (fd < 0)
    return false;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return false;
  }
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..")
      empty = false;
  }
  ::closedir(dir);
  return empty;
}

std::optional<struct stat> lstatPlain(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return std::nullopt;
  return st;
}

std::optional<std::string> readLinkPlain(const std::string& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  if (ec)
    return std::nullopt;
  return target.string();
}

void makeLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << "symlink " << path;
}

// Every entry below dir, skipping skip, with its kind, size, mode, inode,
// link count and change time: any write, removal, link or mode change shows
// up as a difference. Links are described, never followed.
void describeTree(const std::string& dir, const std::string& rel, const std::string& skip,
                  std::string& out) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    names.push_back(entry.path().filename().string());
  ASSERT_FALSE(ec) << dir << ": " << ec.message();
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    if (path == skip)
      continue;
    auto st = lstatPlain(path);
    ASSERT_TRUE(st) << path;
    out += rel + name + " " + std::to_string(st->st_mode) + " " + std::to_string(st->st_size) +
           " " + std::to_string(st->st_ino) + " " + std::to_string(st->st_nlink) + " " +
           std::to_string(st->st_ctim.tv_sec) + "." + std::to_string(st->st_ctim.tv_nsec) + "\n";
    if (S_ISREG(st->st_mode))
      out += "  " + readPlain(path).value_or("<unreadable>") + "\n";
    if (S_ISDIR(st->st_mode))
      describeTree(path, rel + name + "/", skip, out);
  }
}

// One scratch directory: the root, and beside it a victim directory that
// holds files under the names the packages use.
class Sandbox {
  // First, so that the paths below can be made from them.
  test::TempDir scratch_;
  test::TempDir packages_;

 public:
  const std::string root = scratch_ / "root";
  const std::string victim = scratch_ / "victim";
  std::string lastErr;  // of the last step

  Sandbox() {
    test::makeTree(root);
    test::makeTree(victim + "/sub");
    writeText(victim + "/x.pid", "host pid\n");
    writeText(victim + "/libz.so.1", "host library\n");
    writeText(victim + "/conf", "host conf\n");
    writeText(victim + "/sub/data", "host data\n");
    before_ = outsideState();
  }

  std::string in(const std::string& rel) const { return root + "/" + rel; }

  std::string outsideState() const {
    std::string out;
    describeTree(scratch_.path(), "", root, out);
    return out;
  }

  std::string package(const std::string& name, const std::string& version, const AddMembers& add,
                      const std::vector<std::string>& keep = {}) {
    PackageBuilder b;
    b.file("pkg.info", test::pkgInfoText({.name = name, .version = version, .keep = keep}));
    add(b);
    const std::string path =
        packages_ / (name + "-" + version + "-" + std::to_string(++count_) + ".jux");
    b.write(path);
    return path;
  }

  // jux in a private mount namespace with the victim over /run.
  CliResult jux(const std::vector<std::string>& args) const {
    static const std::string bindVictimOverRun = "mount --bind \"$1\" /run && shift && exec \"$@\"";
    CliOptions options;
    options.wrapper = {"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c", bindVictimOverRun};
    options.wrapper.insert(options.wrapper.end(), {"sh", victim});
    return test::runJux(args, options);
  }

  // Installs, then checks what must hold after every step.
  void install(const std::string& what, const std::string& pkg, bool force = false,
               int status = 0) {
    std::vector<std::string> args = {"install", "-y"};
    if (force)
      args.push_back("-f");
    args.insert(args.end(), {"-R", root, pkg});
    expectStep(what, jux(args), status);
  }

  void remove(const std::string& what, const std::string& name) {
    expectStep(what, jux({"remove", "-y", "-R", root, name}), 0);
  }

  void expectStep(const std::string& what, const CliResult& got, int status) {
    SCOPED_TRACE(what);
    lastErr = got.err;
    EXPECT_EQ(got.status, status) << got.out << got.err;
    EXPECT_EQ(outsideState(), before_) << "something outside the root changed";
    expectDatabaseMatchesTree();
  }

  // Every record's files list, read as it lies.
  std::map<std::string, Lines> records() const {
    std::map<std::string, Lines> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(in("var/lib/jux/installed"), ec)) {
      const std::string name = entry.path().filename().string();
      out[name] = splitLines(readPlain(entry.path().string() + "/files").value_or(""));
    }
    return out;
  }

  Lines listed(const std::string& name) const {
    auto all = records();
    auto it = all.find(name);
    return it == all.end() ? Lines{} : it->second;
  }

  // Every listed path is in the root, resolved inside it; a directory entry
  // reaches a directory.
  void expectDatabaseMatchesTree() const {
    for (const auto& [name, files] : records()) {
      for (const std::string& entry : files) {
        if (isDirectoryEntry(entry)) {
          auto st = statInRoot(root, entry, true);
          EXPECT_TRUE(st && S_ISDIR(st->st_mode))
              << "record " << name << " lists directory " << entry << ", not one in the root";
        } else {
          EXPECT_TRUE(existsInRoot(root, entry))
              << "record " << name << " lists " << entry << ", gone from the root";
        }
      }
    }
  }

  // Entries of a removed package or an old version: those that no remaining
  // record reaches are gone. A record reaches each component of each path it
  // lists (a link a listed path passes through included) and, for a
  // directory entry, the directory it leads to. Links that still resolve are
  // left by the sweep's own rule, and so is whatever a directory entry finds
  // where no directory stands.
  void expectSweptUnlessReached(const Lines& entries) const {
    std::set<std::pair<dev_t, ino_t>> reached;
    for (const auto& [name, files] : records()) {
      for (const std::string& entry : files) {
        const std::string path = withoutTrailingSlashes(entry);
        for (size_t slash = path.find('/');; slash = path.find('/', slash + 1)) {
          if (auto st = statInRoot(root, path.substr(0, slash), false))
            reached.insert({st->st_dev, st->st_ino});
          if (slash == std::string::npos)
            break;
        }
        if (isDirectoryEntry(entry)) {
          if (auto st = statInRoot(root, path, true))
            reached.insert({st->st_dev, st->st_ino});
        }
      }
    }
    for (const std::string& entry : entries) {
      auto st = statInRoot(root, entry, false);
      if (!st || reached.contains({st->st_dev, st->st_ino}) || S_ISLNK(st->st_mode))
        continue;
      if (S_ISDIR(st->st_mode)) {
        EXPECT_FALSE(isEmptyDirectoryInRoot(root, entry))
            << "empty directory " << entry << " left behind";
        continue;
      }
      EXPECT_TRUE(isDirectoryEntry(entry)) << entry << " left behind";
    }
  }

 private:
  std::string before_;
  int count_ = 0;
};

std::string repeat(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += part;
  return out;
}

// A link in the root that, followed on the running system, leads to the
// victim. lands is where a chroot puts its target, relative to the root.
struct OutsideLink {
  std::string path;
  std::string target;
  std::string lands;
  std::string leaf;  // the file a package puts below the link
};

enum class LinkStyle { VarRunToRun, Absolute, RelativeClimbing, ClimbingPastTheTop };

OutsideLink outsideLink(LinkStyle style, const std::string& victim) {
  switch (style) {
    case LinkStyle::VarRunToRun:
      return {"var/run", "/run", "run", "x.pid"};
    case LinkStyle::Absolute:
      return {"usr/lib", victim, victim.substr(1), "libz.so.1"};
    case LinkStyle::RelativeClimbing:
      return {"usr/lib", "../../victim", "victim", "libz.so.1"};
    case LinkStyle::ClimbingPastTheTop:
      return {"opt/plug", repeat("../", 16) + victim.substr(1), victim.substr(1), "libz.so.1"};
  }
  return {};
}

// Who made the link: the admin before any install, the admin after the
// first version was installed (moving the directory's contents to where the
// link leads), an earlier version of the same package, or another package.
enum class Origin { Admin, AdminAfterInstall, EarlierVersion, OtherPackage };
enum class Action { Install, ObsoleteSweep, HardLink, Remove };

struct OutsideLinkCase {
  const char* fault;
  LinkStyle style;
  Origin origin;
  Action action;
};

// One case in a fresh sandbox; a failed assertion ends only this case.
void runOutsideLinkCase(const OutsideLinkCase& c) {
  using enum Origin;
  using enum Action;
  Sandbox s;
  const OutsideLink link = outsideLink(c.style, s.victim);
  const std::string below = link.path + "/" + link.leaf;   // as the package names it
  const std::string lands = link.lands + "/" + link.leaf;  // where a chroot puts it
  test::makeTree(s.in(link.lands));
  test::makeTree(fs::path(s.in(link.path)).parent_path().string());
  const AddMembers linkMember = [&](PackageBuilder& b) {
    b.symlink("files/" + link.path, link.target);
  };
  const AddMembers fileBelow = [&](PackageBuilder& b) {
    b.file("files/" + below, "package data\n");
  };
  switch (c.origin) {
    case Admin:
      makeLink(link.target, s.in(link.path));
      break;
    case AdminAfterInstall:
      test::makeTree(s.in(link.path));
      break;
    case EarlierVersion:
      s.install("earlier version ships the link", s.package("demo", "0.9", linkMember));
      break;
    case OtherPackage:
      s.install("another package ships the link", s.package("links", "1.0", linkMember));
      break;
  }

  switch (c.action) {
    case Install:
      s.install("install below the link", s.package("demo", "1.0", fileBelow));
      EXPECT_EQ(readPlain(s.in(lands)), "package data\n") << "not where a chroot puts it";
      EXPECT_EQ(s.listed("demo"), Lines{below});
      break;
    case HardLink: {
      writeText(s.in(lands), "root data\n");
      s.install("hard link to a file below the link", s.package("demo", "1.0", [&](auto& b) {
        b.hardlink("files/copy", "files/" + below);
      }));
      auto copy = lstatPlain(s.in("copy"));
      auto target = lstatPlain(s.in(lands));
      ASSERT_TRUE(copy && target);
      EXPECT_EQ(std::pair(copy->st_dev, copy->st_ino), std::pair(target->st_dev, target->st_ino))
          << "the hard link is not to the file inside the root";
      EXPECT_EQ(readPlain(s.in("copy")), "root data\n");
      EXPECT_EQ(s.listed("demo"), Lines{"copy"});
      break;
    }
    case ObsoleteSweep:
    case Remove: {
      s.install("first version below the link", s.package("demo", "1.0", fileBelow));
      if (c.origin == AdminAfterInstall) {
        ASSERT_EQ(::rename(s.in(below).c_str(), s.in(lands).c_str()), 0);
        ASSERT_EQ(::rmdir(s.in(link.path).c_str()), 0);
        makeLink(link.target, s.in(link.path));
      }
      EXPECT_EQ(readPlain(s.in(lands)), "package data\n") << "not where a chroot puts it";
      const Lines old = s.listed("demo");
      if (c.action == ObsoleteSweep) {
        s.install("upgrade without the file", s.package("demo", "2.0", [](PackageBuilder& b) {
          b.file("files/other", "other\n");
        }));
        EXPECT_EQ(s.listed("demo"), Lines{"other"});
      } else {
        s.remove("remove", "demo");
        EXPECT_FALSE(fs::exists(s.in("var/lib/jux/installed/demo"))) << "record left";
      }
      EXPECT_FALSE(lstatPlain(s.in(lands))) << "the file inside the root was not removed";
      s.expectSweptUnlessReached(old);
      break;
    }
  }
  // The earlier version's own link goes with the upgrade once no path the
  // package lists passes through it, as the hard link's target is not listed.
  if (c.origin == EarlierVersion && c.action == HardLink) {
    EXPECT_FALSE(readLinkPlain(s.in(link.path))) << "the obsolete link stayed";
    return;
  }
  EXPECT_EQ(readLinkPlain(s.in(link.path)), link.target) << "the link itself changed";
}

using RootConfinementTest = test::SuperuserTest;

TEST_F(RootConfinementTest, LinksOutOfTheRootLeadInsideIt) {
  using enum LinkStyle;
  using enum Origin;
  using enum Action;
  const std::vector<OutsideLinkCase> cases = {
      {"install writes through the admin's var/run -> /run", VarRunToRun, Admin, Install},
      {"install writes through the admin's absolute link", Absolute, Admin, Install},
      {"install writes through the admin's relative link climbing out", RelativeClimbing, Admin,
       Install},
      {"install writes through a link climbing past the top", ClimbingPastTheTop, Admin, Install},
      {"install writes through a link an earlier version shipped", Absolute, EarlierVersion,
       Install},
      {"install writes through a link another package shipped", RelativeClimbing, OtherPackage,
       Install},
      {"upgrade sweep deletes through var/run -> /run made after the install", VarRunToRun,
       AdminAfterInstall, ObsoleteSweep},
      {"upgrade sweep deletes through an absolute link made after the install", Absolute,
       AdminAfterInstall, ObsoleteSweep},
      {"upgrade sweep deletes through a relative climbing link made after the install",
       RelativeClimbing, AdminAfterInstall, ObsoleteSweep},
      {"upgrade sweep deletes through a link climbing past the top", ClimbingPastTheTop,
       AdminAfterInstall, ObsoleteSweep},
      {"upgrade sweep deletes through a link an earlier version shipped", ClimbingPastTheTop,
       EarlierVersion, ObsoleteSweep},
      {"upgrade sweep deletes through a link another package shipped", Absolute, OtherPackage,
       ObsoleteSweep},
      {"hard link target through var/run -> /run links a host file in", VarRunToRun, Admin,
       HardLink},
      {"hard link target through an absolute link links a host file in", Absolute, Admin, HardLink},
      {"hard link target through a relative climbing link links a host file in", RelativeClimbing,
       Admin, HardLink},
      {"hard link target through a link an earlier version shipped", RelativeClimbing,
       EarlierVersion, HardLink},
      {"hard link target through a link another package shipped", ClimbingPastTheTop, OtherPackage,
       HardLink},
      {"remove deletes through var/run -> /run made after the install", VarRunToRun,
       AdminAfterInstall, Remove},
      {"remove deletes through an absolute link made after the install", Absolute,
       AdminAfterInstall, Remove},
      {"remove deletes through a relative climbing link made after the install", RelativeClimbing,
       AdminAfterInstall, Remove},
      {"remove deletes through a link climbing past the top", ClimbingPastTheTop, AdminAfterInstall,
       Remove},
      {"remove deletes through a link an earlier version shipped", Absolute, EarlierVersion,
       Remove},
      {"remove deletes through a link another package shipped", RelativeClimbing, OtherPackage,
       Remove},
  };
  for (const OutsideLinkCase& c : cases) {
    SCOPED_TRACE(c.fault);
    runOutsideLinkCase(c);
  }
}

// A link at the very path of a file member is replaced by the file, never
// written through, and the keep rule does not take the link's target outside
// the root for an existing file.
TEST_F(RootConfinementTest, ALinkAtAFilesOwnPathIsReplaced) {
  struct Case {
    const char* fault;
    std::function<std::string(const Sandbox&)> target;
    bool earlierVersionShipsIt = false;
    std::vector<std::string> keep;
  };
  const auto absolute = [](const Sandbox& s) { return s.victim + "/conf"; };
  const auto climbing = [](const Sandbox&) { return std::string("../../victim/conf"); };
  const std::vector<Case> cases = {
      {.fault = "writes through the admin's absolute link", .target = absolute},
      {.fault = "writes through the admin's climbing relative link", .target = climbing},
      {.fault = "writes through a link an earlier version shipped",
       .target = absolute,
       .earlierVersionShipsIt = true},
      {.fault = "keep rule follows the link out of the root and skips the file",
       .target = absolute,
       .keep = {"etc/conf"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Sandbox s;
    test::makeTree(s.in("etc"));
    if (c.earlierVersionShipsIt) {
      s.install("earlier version ships the link", s.package("demo", "0.9", [&](auto& b) {
        b.symlink("files/etc/conf", c.target(s));
      }));
    } else {
      makeLink(c.target(s), s.in("etc/conf"));
    }
    s.install("install the file",
              s.package(
                  "demo", "1.0",
                  [](PackageBuilder& b) { b.file("files/etc/conf", "package conf\n"); }, c.keep));
    auto st = lstatPlain(s.in("etc/conf"));
    EXPECT_TRUE(st && S_ISREG(st->st_mode)) << "the link at the file's path was not replaced";
    EXPECT_EQ(readPlain(s.in("etc/conf")), "package conf\n");
    EXPECT_EQ(s.listed("demo"), Lines{"etc/conf"});
  }
}

// A link out of the root whose target does not exist inside it gives a clear
// error, never a fall-back to the running system's file.
TEST_F(RootConfinementTest, ALinkDanglingInsideTheRootFailsTheInstall) {
  Sandbox s;
  test::makeTree(s.in("usr"));
  makeLink(s.victim, s.in("usr/lib"));
  s.install("install below the link",
            s.package("demo", "1.0",
                      [](PackageBuilder& b) { b.file("files/usr/lib/libz.so.1", "package\n"); }),
            false, 1);
  EXPECT_NE(s.lastErr.find("usr/lib/libz.so.1"), std::string::npos) << s.lastErr;
  EXPECT_FALSE(fs::exists(s.in("var/lib/jux/installed/demo"))) << "a failed install was recorded";
}

// A root merged the way Debian does it: lib, bin and sbin are relative links
// into usr/.
void mergeUsr(Sandbox& s) {
  for (const char* dir : {"lib", "bin", "sbin"}) {
    test::makeTree(s.in(std::string("usr/") + dir));
    makeLink(std::string("usr/") + dir, s.in(dir));
  }
}

void expectUsrMerged(const Sandbox& s) {
  for (const char* dir : {"lib", "bin", "sbin"})
    EXPECT_EQ(readLinkPlain(s.in(dir)), std::string("usr/") + dir) << "alias " << dir << " broken";
}

// Upgrades that move files from one spelling of a merged directory to the
// other: the sweep of the old spelling must not delete what the new one
// installed.
TEST_F(RootConfinementTest, UpgradesAcrossUsrMergeAliasesKeepTheFiles) {
  struct Case {
    const char* fault;
    AddMembers v1;
    AddMembers v2;
    std::string file;  // v2's file, as v2 lists it
  };
  const std::vector<Case> cases = {
      {"sweep of lib/libz.so.1 deletes the new usr/lib/libz.so.1",
       [](PackageBuilder& b) { b.file("files/lib/libz.so.1", "v1\n"); },
       [](PackageBuilder& b) { b.file("files/usr/lib/libz.so.1", "v2\n"); }, "usr/lib/libz.so.1"},
      {"sweep of usr/lib/libz.so.1 deletes the new lib/libz.so.1",
       [](PackageBuilder& b) { b.file("files/usr/lib/libz.so.1", "v1\n"); },
       [](PackageBuilder& b) { b.file("files/lib/libz.so.1", "v2\n"); }, "lib/libz.so.1"},
      {"sweep of lib/ with its file and link deletes the usr/lib/ ones",
       [](PackageBuilder& b) {
         b.dir("files/lib/");
         b.file("files/lib/libz.so.1", "v1\n");
         b.symlink("files/lib/libz.so", "libz.so.1");
       },
       [](PackageBuilder& b) {
         b.dir("files/usr/");
         b.dir("files/usr/lib/");
         b.file("files/usr/lib/libz.so.1", "v2\n");
         b.symlink("files/usr/lib/libz.so", "libz.so.1");
       },
       "usr/lib/libz.so.1"},
      {"sweep of bin/tool deletes the new usr/bin/tool",
       [](PackageBuilder& b) { b.file("files/bin/tool", "v1\n", 0755); },
       [](PackageBuilder& b) { b.file("files/usr/bin/tool", "v2\n", 0755); }, "usr/bin/tool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Sandbox s;
    mergeUsr(s);
    s.install("first version", s.package("demo", "1.0", c.v1));
    const Lines old = s.listed("demo");
    s.install("upgrade to the other spelling", s.package("demo", "2.0", c.v2));
    EXPECT_EQ(readInRoot(s.root, c.file), "v2\n") << "the upgraded file is gone";
    const Lines now = s.listed("demo");
    EXPECT_NE(std::find(now.begin(), now.end(), c.file), now.end()) << "not recorded";
    s.expectSweptUnlessReached(old);
    expectUsrMerged(s);
  }
}

// Two packages list one file under the two spellings: removing either keeps
// it for the other, removing both removes it.
TEST_F(RootConfinementTest, PackagesSharingAFileThroughUsrMergeAliases) {
  struct Case {
    const char* fault;
    std::string aPath;
    std::string bPath;
    std::string removedFirst;
  };
  const std::vector<Case> cases = {
      {"removing a's lib/x deletes b's usr/lib/x", "lib/x", "usr/lib/x", "a"},
      {"removing a's usr/lib/x deletes b's lib/x", "usr/lib/x", "lib/x", "a"},
      {"removing b's usr/lib/x deletes the file a lists as lib/x", "lib/x", "usr/lib/x", "b"},
      {"removing b's lib/x deletes the file a lists as usr/lib/x", "usr/lib/x", "lib/x", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Sandbox s;
    mergeUsr(s);
    s.install("install a",
              s.package("a", "1.0", [&](auto& b) { b.file("files/" + c.aPath, "a\n"); }));
    s.install("install b over the same file",
              s.package("b", "1.0", [&](auto& b) { b.file("files/" + c.bPath, "b\n"); }), true);
    const std::string removedLast = c.removedFirst == "a" ? "b" : "a";
    const Lines firstList = s.listed(c.removedFirst);
    const Lines lastList = s.listed(removedLast);

    s.remove("remove " + c.removedFirst, c.removedFirst);
    EXPECT_EQ(readInRoot(s.root, "usr/lib/x"), "b\n") << "the other package's file is gone";
    s.expectSweptUnlessReached(firstList);
    expectUsrMerged(s);

    s.remove("remove " + removedLast, removedLast);
    EXPECT_FALSE(existsInRoot(s.root, "usr/lib/x")) << "the file outlived both packages";
    s.expectSweptUnlessReached(lastList);
    expectUsrMerged(s);
  }
}

// A package that lists the merged directories themselves, as Debian's
// base-files does: its removal leaves the admin's alias links in place, even
// once the directory they lead to went with the package.
TEST_F(RootConfinementTest, RemovingAPackageThatListsSbinKeepsTheAdminsAlias) {
  Sandbox s;
  mergeUsr(s);
  s.install("install base", s.package("base", "1.0", [](PackageBuilder& b) {
    b.dir("files/sbin/");
    b.dir("files/usr/");
    b.dir("files/usr/sbin/");
    b.dir("files/etc/");
    b.file("files/etc/issue", "base\n");
  }));
  expectUsrMerged(s);
  const Lines listed = s.listed("base");
  s.remove("remove base", "base");
  expectUsrMerged(s);
  s.expectSweptUnlessReached(listed);
  EXPECT_FALSE(existsInRoot(s.root, "etc/issue"));
}

// opt/cur -> v1: the new version lists the file through the link, the old
// one listed the link and the file by its real name. The sweep of both old
// entries must keep what the new entry still reaches.
TEST_F(RootConfinementTest, AnUpgradeKeepsTheLinkAStillListedPathPassesThrough) {
  struct Case {
    const char* fault;
    AddMembers v2;
  };
  const AddMembers v1 = [](PackageBuilder& b) {
    b.dir("files/opt/");
    b.dir("files/opt/v1/");
    b.file("files/opt/v1/data", "v1\n");
    b.symlink("files/opt/cur", "v1");
  };
  const std::vector<Case> cases = {
      {"sweep of opt/v1/data deletes the new opt/cur/data",
       [](PackageBuilder& b) {
         b.dir("files/opt/");
         b.dir("files/opt/v1/");
         b.file("files/opt/cur/data", "v2\n");
       }},
      {"sweep of opt/v1/ and opt/cur leaves opt/cur/data unreachable",
       [](PackageBuilder& b) {
         b.dir("files/opt/");
         b.file("files/opt/cur/data", "v2\n");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Sandbox s;
    s.install("first version", s.package("demo", "1.0", v1));
    const Lines old = s.listed("demo");
    s.install("upgrade listing the file through the link", s.package("demo", "2.0", c.v2));
    EXPECT_EQ(readLinkPlain(s.in("opt/cur")), "v1") << "the link was swept";
    EXPECT_EQ(readInRoot(s.root, "opt/cur/data"), "v2\n");
    s.expectSweptUnlessReached(old);
  }
}

}  // namespace
}  // namespace jux
