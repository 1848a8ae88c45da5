/*
 * Tests the queries on the installed-package database, a directory under a target root with one
 * subdirectory per package holding an info and a files entry. The fixture builds such records,
 * sound or damaged, in a temporary root; the tests then query them through the free functions
 * taking a root path, or through a FilesListSearch built on a Database and a Root handle. The
 * recurring rule is that a damaged entry still counts as installed while its unreadable parts
 * yield nothing. filesCases() supplies the line rules to both the list reader and the search, so
 * the two must agree.
 */
#include "jux_utils/package_utils/database/database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jux_utils/package_utils/database/files_list_search.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using test::makeTree;
using test::TempDir;
using test::writeText;
using Lines = std::vector<std::string>;

const char* const kValidInfo =
    "name: foo\ndescription: A tool\nversion: 1.2\narchitecture: any\ntype: binary\n"
    "depends: libc, zlib\n";

class DatabaseTest : public ::testing::Test {
 protected:
  std::string installed() const { return root.path() + "/var/lib/jux/installed"; }
  std::string record(const std::string& name) const { return installed() + "/" + name; }
  // A null info leaves the info file out, which makes a half-written record. The files entry is
  // always created, so tests that need something else there must unlink it first.
  void writeRecord(const std::string& name, const char* info, const std::string& files) {
    makeTree(record(name));
    if (info)
      writeText(record(name) + "/info", info);
    writeText(record(name) + "/files", files);
  }

  TempDir root;
};

// A root without a database directory is a normal state: listing succeeds with no names rather
// than returning an error.
TEST_F(DatabaseTest, FreshRootHasNothingInstalled) {
  EXPECT_FALSE(IsPackageInstalled("foo", root.path()));
  auto names = GetInstalledPackages(root.path());
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_TRUE(names->empty());
  EXPECT_TRUE(GetPackageFiles("foo", root.path()).empty());
  EXPECT_FALSE(GetPackageInfo("foo", root.path(), false));
}

// The trailing slash of "usr/bin/" is part of the entry and is kept, and "libc, zlib" is split at
// the comma without the blank.
TEST_F(DatabaseTest, ReadsAWholeRecord) {
  writeRecord("foo", kValidInfo, "usr/bin/foo\nusr/bin/\n");
  EXPECT_TRUE(IsPackageInstalled("foo", root.path()));
  EXPECT_EQ(GetPackageFiles("foo", root.path()), (Lines{"usr/bin/foo", "usr/bin/"}));
  auto info = GetPackageInfo("foo", root.path(), false);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, "foo");
  EXPECT_EQ(info->Version, "1.2");
  EXPECT_EQ(info->Depends, (Lines{"libc", "zlib"}));
}

// Extra slashes and "." components are removed from the path text, so "<root>//./" leads to the
// same database as the tidy root.
TEST_F(DatabaseTest, RootIsJoinedLexically) {
  writeRecord("foo", kValidInfo, "a\n");
  const std::string untidyRoot = root.path() + "//./";
  EXPECT_EQ(installedDirOf(untidyRoot), installed());
  EXPECT_EQ(installedDirOf("/"), "/var/lib/jux/installed");
  EXPECT_TRUE(IsPackageInstalled("foo", untidyRoot));
  EXPECT_EQ(GetPackageFiles("foo", untidyRoot), Lines{"a"});
}

// Being installed depends on the entry's existence, not on its type, so the stray file is listed
// even though it can hold neither info nor files.
TEST_F(DatabaseTest, StrayFileCountsAsInstalledWithoutRecord) {
  makeTree(installed());
  writeText(installed() + "/stray", kValidInfo);
  EXPECT_TRUE(IsPackageInstalled("stray", root.path()));
  EXPECT_EQ(*GetInstalledPackages(root.path()), Lines{"stray"});
  EXPECT_FALSE(GetPackageInfo("stray", root.path(), false));
  EXPECT_TRUE(GetPackageFiles("stray", root.path()).empty());
}

TEST_F(DatabaseTest, RecordWithoutInfoIsInstalledAndHasFiles) {
  writeRecord("half", nullptr, "etc/half.conf\n");
  EXPECT_TRUE(IsPackageInstalled("half", root.path()));
  EXPECT_EQ(GetPackageFiles("half", root.path()), Lines{"etc/half.conf"});
  EXPECT_FALSE(GetPackageInfo("half", root.path(), false));
}

// The info lacks a description. The last argument decides what happens then: false rejects the
// record, true returns it with the fields that could be read.
TEST_F(DatabaseTest, InvalidInfoGivesNoRecordUnlessDefaultsAreAllowed) {
  writeRecord("nodesc", "name: nodesc\nversion: 1\narchitecture: any\ntype: binary\n", "");
  EXPECT_FALSE(GetPackageInfo("nodesc", root.path(), false));
  auto lenient = GetPackageInfo("nodesc", root.path(), true);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->Name, "nodesc");
}

// A link in the database is never followed: it is a damaged record of its
// own, installed but without files or metadata, never the record it names.
TEST_F(DatabaseTest, LinkedRecordsAreDamagedRecords) {
  // Both "real" and "../real/files" resolve to existing data, so following either link would
  // return the entry "a" and fail the checks below. The regular files entry is unlinked first
  // because symlink does not replace an existing path.
  writeRecord("real", kValidInfo, "a\n");
  ASSERT_EQ(::symlink("real", (installed() + "/alias").c_str()), 0);
  ASSERT_EQ(::symlink("missing", (installed() + "/dangling").c_str()), 0);
  writeRecord("linkedfiles", kValidInfo, "");
  ASSERT_EQ(::unlink((installed() + "/linkedfiles/files").c_str()), 0);
  ASSERT_EQ(::symlink("../real/files", (installed() + "/linkedfiles/files").c_str()), 0);
  for (const char* name : {"alias", "dangling"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(IsPackageInstalled(name, root.path()));
    EXPECT_EQ(GetPackageFiles(name, root.path()), Lines{});
    EXPECT_FALSE(GetPackageInfo(name, root.path(), false));
  }
  EXPECT_EQ(GetPackageFiles("linkedfiles", root.path()), Lines{});
  EXPECT_EQ(*GetInstalledPackages(root.path()),
            (Lines{"alias", "dangling", "linkedfiles", "real"}));
}

// A files or info entry that is no regular file is read as missing, at once:
// a FIFO there would otherwise block every query.
TEST_F(DatabaseTest, RecordFilesThatAreNoRegularFilesAreDamaged) {
  writeRecord("fifo", kValidInfo, "");
  ASSERT_EQ(::unlink((installed() + "/fifo/files").c_str()), 0);
  ASSERT_EQ(::mkfifo((installed() + "/fifo/files").c_str(), 0644), 0);
  // This makes info a directory, the second kind of entry that cannot be read as a file.
  test::makeTree(installed() + "/dir/info");
  EXPECT_EQ(GetPackageFiles("fifo", root.path()), Lines{});
  // Damage stays local: the FIFO in place of files does not stop the sound info beside it from
  // being read.
  EXPECT_TRUE(GetPackageInfo("fifo", root.path(), false));
  EXPECT_FALSE(GetPackageInfo("dir", root.path(), false));
  const Root handle = Root::open(root.path());
  Database database(handle);
  FilesListSearch search(database);
  EXPECT_FALSE(search.contains("fifo", "x"));
}

// Byte order puts "." (0x2e) before "B" (0x42) and "B" before "a" (0x61), and names with a leading
// dot are not hidden. The records are created out of order so that creation order cannot pass for
// sorting.
TEST_F(DatabaseTest, ListsEveryEntryInByteOrder) {
  for (const char* name : {"b", "a", "c", ".hidden", "B"})
    writeRecord(name, kValidInfo, "");
  EXPECT_EQ(*GetInstalledPackages(root.path()), (Lines{".hidden", "B", "a", "b", "c"}));
}

// Unlike a missing database, a plain file in its place must be reported, and the message carries
// the full path and the system's reason.
TEST_F(DatabaseTest, UnlistableDatabaseIsAnError) {
  makeTree(root.path() + "/var/lib/jux");
  writeText(installed(), "not a directory");
  auto names = GetInstalledPackages(root.path());
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().message(), "open " + installed() + ": Not a directory");
}

TEST_F(DatabaseTest, InvalidNamesNeverNameARecord) {
  // Records that the invalid names would reach if they were joined as paths.
  writeRecord("a/b", kValidInfo, "x\n");
  // Joined as a path, "." or the empty name would reach these two files, ".." the pair one level
  // up, and "a/b" the nested record.
  writeText(installed() + "/info", kValidInfo);
  writeText(installed() + "/files", "x\n");
  writeText(root.path() + "/var/lib/jux/info", kValidInfo);
  writeText(root.path() + "/var/lib/jux/files", "x\n");
  const Root handle = Root::open(root.path());
  Database database(handle);
  FilesListSearch search(database);
  for (const char* name : {"..", ".", "a/b", ""}) {
    SCOPED_TRACE(std::string("name: \"") + name + "\"");
    EXPECT_FALSE(isValidRecordName(name));
    EXPECT_FALSE(IsPackageInstalled(name, root.path()));
    EXPECT_TRUE(GetPackageFiles(name, root.path()).empty());
    EXPECT_FALSE(GetPackageInfo(name, root.path(), false));
    EXPECT_FALSE(search.contains(name, "x"));
  }
  // Only the exact names "." and ".." are special; other names with dots or a blank are accepted.
  for (const char* name : {"a", "...", ".a", "a b"})
    EXPECT_TRUE(isValidRecordName(name)) << name;
}

// Line rules of the files list, shared by GetPackageFiles and FilesListSearch.
struct FilesCase {
  const char* what;
  std::string content;
  Lines entries;
};

std::vector<FilesCase> filesCases() {
  // A line may take 65536 bytes including its LF, and a CR uses up one of them. So 65535 bytes
  // plus LF fit, 65534 plus CR LF fit, but 65535 plus CR LF do not. An overlong line ends the
  // list: entries before it are kept, and the "b" after it is not returned.
  const std::string fits(65535, 'x');  // with its LF exactly at the limit
  const std::string tooLong(65536, 'y');
  const std::string fitsWithCr(65534, 'z');
  return {
      {"LF line ends", "usr/bin/foo\nusr/bin/\nusr/\n", {"usr/bin/foo", "usr/bin/", "usr/"}},
      {"CR LF line ends", "usr/bin/foo\r\nusr/bin/\r\n", {"usr/bin/foo", "usr/bin/"}},
      {"last line without LF", "b\na", {"b", "a"}},
      {"empty line", "b\n\na\n", {"b", "", "a"}},
      {"empty file", "", {}},
      {"only one CR goes with the LF", "a\r\r\nb\rc\n", {"a\r", "b\rc"}},
      {"CR of a last line without LF stays", "a\nb\r", {"a", "b\r"}},
      {"line of 65535 bytes and LF is read", "a\n" + fits + "\nb\n", {"a", fits, "b"}},
      {"line of 65536 bytes and LF ends the list", "a\n" + tooLong + "\nb\n", {"a"}},
      {"CR counts toward the limit",
       "a\n" + fitsWithCr + "\r\n" + fits + "\r\nb\n",
       {"a", fitsWithCr}},
      {"last line of 65535 bytes without LF is read", "a\n" + fits, {"a", fits}},
      {"last line of 65536 bytes without LF ends the list", "a\n" + tooLong, {"a"}},
  };
}

TEST_F(DatabaseTest, FilesListLineRules) {
  for (const auto& c : filesCases()) {
    SCOPED_TRACE(c.what);
    writeRecord("pkg", kValidInfo, c.content);
    EXPECT_EQ(GetPackageFiles("pkg", root.path()), c.entries);
  }
}

// Texts near each raw line of the content: the line itself, without its last
// CR, without its first or last byte, and joined with the next line.
std::vector<std::string> nearMisses(const std::string& content) {
  std::vector<std::string> raw;
  // The bound includes content.size(), so text ending in LF yields a last empty line: "a\n" gives
  // "a" and "". That empty text is a near miss too, since no entry follows the final LF.
  for (size_t start = 0; start <= content.size();) {
    size_t lf = content.find('\n', start);
    if (lf == std::string::npos)
      lf = content.size();
    raw.push_back(content.substr(start, lf - start));
    start = lf + 1;
  }
  // Tried for each content: the empty text, a lone CR, and a directory name without the slash it
  // is listed with.
  std::vector<std::string> texts = {"", "\r", "usr/bin"};
  for (size_t i = 0; i < raw.size(); ++i) {
    const std::string& line = raw[i];
    texts.push_back(line);
    if (line.empty())
      continue;
    if (line.back() == '\r')
      texts.push_back(line.substr(0, line.size() - 1));
    texts.push_back(line.substr(1));
    texts.push_back(line.substr(0, line.size() - 1));
    // A joined pair contains an LF, so it would be found only by a search that matches across line
    // ends.
    if (i + 1 < raw.size())
      texts.push_back(line + "\n" + raw[i + 1]);
  }
  return texts;
}

TEST_F(DatabaseTest, SearchFindsExactlyTheListedEntries) {
  std::vector<FilesCase> cases = filesCases();
  cases.push_back({"entry inside a longer line", "usr/bin/foo\nx\n", {"usr/bin/foo", "x"}});
  cases.push_back({"repeated near matches", "aab\naa\r\nab\n", {"aab", "aa", "ab"}});
  // One search object serves all the rows while the record "pkg" is rewritten under it, so an
  // answer remembered from an earlier content would show up as a failure.
  const Root handle = Root::open(root.path());
  Database database(handle);
  FilesListSearch search(database);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeRecord("pkg", kValidInfo, c.content);
    for (const std::string& text : nearMisses(c.content)) {
      // The expected answer is looked up, not assumed to be false, because a near miss can be a
      // real entry: "aab" without its first byte is "ab", which that row also lists.
      const bool listed = std::find(c.entries.begin(), c.entries.end(), text) != c.entries.end();
      EXPECT_EQ(search.contains("pkg", text), listed) << "entry of " << text.size() << " bytes";
    }
  }
}

// Lines of every length up to the limit, so that many of them straddle the
// boundaries of the reader's buffer.
TEST_F(DatabaseTest, LongListsSplitCorrectlyAcrossReads) {
  Lines expected;
  std::string content;
  for (size_t i = 0; i < 400; ++i) {
    // Multiplying by an odd number modulo 65536 gives a different length for each i, such as 0,
    // 7919 and 15838 for the first three. The appended number makes the text easy to tell apart.
    std::string line(static_cast<size_t>((i * 7919) % 65536), static_cast<char>('a' + i % 26));
    line += std::to_string(i);
    if (line.size() > 65535)
      line.resize(65535);
    content += line + (i % 3 == 0 ? "\r\n" : "\n");
    // The line is already in the content but not in expected, which matches a reader that stops at
    // an overlong line.
    if (line.size() == 65535 && i % 3 == 0)
      break;  // CR LF would pass the limit
    expected.push_back(line);
  }
  writeRecord("big", kValidInfo, content);
  EXPECT_EQ(GetPackageFiles("big", root.path()), expected);
  const Root handle = Root::open(root.path());
  Database database(handle);
  FilesListSearch search(database);
  for (size_t i = 0; i < expected.size(); i += 41)
    EXPECT_TRUE(search.contains("big", expected[i]));
  // Steps of 41 may miss the end of the list, so the last entry is searched separately.
  EXPECT_TRUE(search.contains("big", expected.back()));
  EXPECT_FALSE(search.contains("big", "absent"));
}

// The first search stops early with "y" still unread. If that rest survived the switch, "y" would
// wrongly be found in "two"; going back to "one", also after a record that does not exist, must
// start at its first line again.
TEST_F(DatabaseTest, SearchStartsAfreshForEveryRecord) {
  writeRecord("one", kValidInfo, "x\ny\n");
  writeRecord("two", kValidInfo, "z\n");
  const Root handle = Root::open(root.path());
  Database database(handle);
  FilesListSearch search(database);
  EXPECT_TRUE(search.contains("one", "x"));  // stops before y
  EXPECT_FALSE(search.contains("two", "y"));
  EXPECT_TRUE(search.contains("two", "z"));
  EXPECT_TRUE(search.contains("one", "y"));
  EXPECT_FALSE(search.contains("none", "x"));
  EXPECT_TRUE(search.contains("one", "x"));
}

}  // namespace
}  // namespace jux
