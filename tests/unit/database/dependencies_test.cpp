/*
 * Checks which names CheckDependencies and CheckMakeDependencies report as unsatisfied against a
 * package database built on disk. buildDatabase writes the described entries below a temporary
 * root, the check runs with that root, and the names returned are compared in order. Besides sound
 * records, the table covers damaged ones and entries that are not record directories. The last
 * tests tell apart a database that is empty, one that cannot be opened, and one that is absent,
 * because the two checks differ in the last case.
 */
#include "jux_utils/package_utils/database/dependencies.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace jux {
namespace {

using test::makeTree;
using test::TempDir;
using test::writeText;
using Names = std::vector<std::string>;

// The provides line is left out when there is nothing to provide, so such a record has no provides
// field rather than an empty one.
std::string infoText(const std::string& name, const std::string& provides = "") {
  std::string text =
      "name: " + name + "\ndescription: d\nversion: 1\narchitecture: any\ntype: binary\n";
  if (!provides.empty())
    text += "provides: " + provides + "\n";
  return text;
}

// What one entry of the database directory is.
struct Entry {
  // Record writes a directory with an info file; RecordWithoutInfo writes a directory holding just
  // an empty files list. PlainFile and LinkToRecord put something other than a directory under the
  // record's name.
  enum Kind { Record, RecordWithoutInfo, PlainFile, LinkToRecord } kind;
  std::string dirName;
  std::string info;  // for Record (the record's info text) and LinkToRecord
};

// The directory and the info text carry the same name here; cases where they differ build the
// Entry by hand.
Entry record(const std::string& name, const std::string& provides = "") {
  return {Entry::Record, name, infoText(name, provides)};
}

struct DependencyCase {
  const char* what;
  std::vector<Entry> database;  // empty: no database directory at all
  Names depends;
  Names expected;
};

std::string installedDir(const std::string& root) {
  return root + "/var/lib/jux/installed";
}

// With no entries nothing is created, not even the installed directory, which is how the "no
// database" case arises.
void buildDatabase(const std::string& root, const std::vector<Entry>& entries) {
  const std::string installed = installedDir(root);
  for (const Entry& entry : entries) {
    const std::string path = installed + "/" + entry.dirName;
    switch (entry.kind) {
      case Entry::Record:
        makeTree(path);
        writeText(path + "/info", entry.info);
        break;
      case Entry::RecordWithoutInfo:
        makeTree(path);
        writeText(path + "/files", "");
        break;
      case Entry::PlainFile:
        // The file may be the first entry, so its parent directory has to be made first; the same
        // goes for the link below.
        makeTree(installed);
        writeText(path, entry.info);
        break;
      case Entry::LinkToRecord: {
        // The real record lies outside the database directory, so it can be reached through the
        // link alone. Were the link followed, "a" would count as satisfied.
        const std::string target = root + "/elsewhere/" + entry.dirName;
        makeTree(target);
        writeText(target + "/info", entry.info);
        makeTree(installed);
        // A failed assertion returns from this helper only; the calling test goes on.
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        break;
      }
    }
  }
}

TEST(CheckDependencies, LeavesTheUnsatisfiedNamesInOrder) {
  // Complete but for the type line, so the record must not satisfy even the name it states.
  const std::string noType = "name: broken\ndescription: d\nversion: 1\narchitecture: any\n";
  // A record can use up one occurrence by its name and one by what it provides. With a (providing
  // b) and b installed, the list b, a, b is fully satisfied: a covers "a" and one "b", and the
  // record b covers the other "b".
  const DependencyCase cases[] = {
      {"no dependencies", {record("a")}, {}, {}},
      {"satisfied by name", {record("a"), record("c")}, {"a", "b", "c"}, {"b"}},
      {"satisfied by provides", {record("y", "x")}, {"x"}, {}},
      {"each record satisfies one occurrence", {record("a")}, {"a", "a"}, {"a"}},
      {"name and provides satisfy one each", {record("a", "a")}, {"a", "a"}, {}},
      // The record of the name is read first; the other must still count.
      {"a record of the name and another naming it satisfy one each",
       {record("a"), {Entry::Record, "z", infoText("a")}},
       {"a", "a", "a"},
       {"a"}},
      {"a record of the name that provides the next",
       {record("a", "b"), record("b")},
       {"b", "a", "b"},
       {}},
      {"order of depends kept", {record("b"), record("z")}, {"c", "b", "a"}, {"c", "a"}},
      {"no database", {}, {"a", "b"}, {"a", "b"}},
      {"plain file skipped",
       {{Entry::PlainFile, "a", infoText("a")}, record("b")},
       {"a", "b"},
       {"a"}},
      {"link to a record skipped",
       {{Entry::LinkToRecord, "a", infoText("a")}, record("b")},
       {"a", "b"},
       {"a"}},
      {"name read from info, not the directory",
       {{Entry::Record, "old", infoText("new")}},
       {"old", "new"},
       {"old"}},
      // A damaged record satisfies nothing, and the records after it still count.
      {"record without info",
       {{Entry::RecordWithoutInfo, "a", ""}, record("b")},
       {"a", "b", "c"},
       {"a", "c"}},
      {"info without type",
       {{Entry::Record, "a", noType}, record("b")},
       {"broken", "b", "c"},
       {"broken", "c"}},
      {"unparsable info",
       {{Entry::Record, "a", "no colon here\n"}, record("b")},
       {"a", "b"},
       {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new root for each case keeps the records of one from satisfying the names of the next.
    TempDir root;
    buildDatabase(root.path(), c.database);
    PackageInfo pkg;
    pkg.Depends = c.depends;
    EXPECT_EQ(CheckDependencies(pkg, root.path()), c.expected);
    EXPECT_EQ(pkg.Depends, c.depends);  // the caller's list is left alone
  }
}

TEST(CheckDependencies, EachCheckReadsItsOwnList) {
  TempDir root;
  // Both records are present for both checks, so a check reading the wrong list would return a
  // different name: "x" belongs to Depends and "y" to MakeDepends.
  buildDatabase(root.path(), {record("a"), record("b")});
  PackageInfo pkg;
  pkg.Depends = {"a", "x"};
  pkg.MakeDepends = {"b", "y"};
  EXPECT_EQ(CheckDependencies(pkg, root.path()), Names{"x"});
  EXPECT_EQ(CheckMakeDependencies(pkg, root.path()), Names{"y"});
}

TEST(CheckDependencies, EmptyDatabaseLeavesEverything) {
  TempDir root;
  // The directory exists but holds nothing, so the build tools are reported as missing, unlike on
  // a root without a database.
  makeTree(installedDir(root.path()));
  PackageInfo pkg;
  pkg.MakeDepends = {"gcc", "make"};
  EXPECT_EQ(CheckMakeDependencies(pkg, root.path()), (Names{"gcc", "make"}));
}

// A database that exists but cannot be listed must not count as "nothing
// missing"; neither does a target root without one. Only the build tools
// looked for on a host without a database count as provided.
TEST(CheckDependencies, UnreadableOrMissingDatabaseSatisfiesNothing) {
  TempDir root;
  makeTree(root / "var/lib/jux");
  // The link names itself, so opening it fails with an error other than "not found". Build
  // dependencies must then stay unsatisfied, as the database is there but unreadable.
  ASSERT_EQ(::symlink("installed", (root / "var/lib/jux/installed").c_str()), 0);  // a loop
  PackageInfo pkg;
  pkg.Depends = {"a", "b"};
  pkg.MakeDepends = {"gcc"};
  EXPECT_EQ(CheckDependencies(pkg, root.path()), (Names{"a", "b"}));
  EXPECT_EQ(CheckMakeDependencies(pkg, root.path()), Names{"gcc"});

  TempDir bare;
  EXPECT_EQ(CheckDependencies(pkg, bare.path()), (Names{"a", "b"}));
  EXPECT_TRUE(CheckMakeDependencies(pkg, bare.path()).empty());
  // With a plain file in place of var, the lookup fails because a path component is no directory.
  // That has to give the same answers as a missing path.
  writeText(bare / "var", "not a directory");
  EXPECT_EQ(CheckDependencies(pkg, bare.path()), (Names{"a", "b"}));
  EXPECT_TRUE(CheckMakeDependencies(pkg, bare.path()).empty());
}

}  // namespace
}  // namespace jux
