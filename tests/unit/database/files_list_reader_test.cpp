#include "jux_utils/package_utils/database/files_list_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "jux_utils/sys/fs.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using test::TempDir;
using test::writeText;

using Lines = std::vector<std::string>;

Lines readLines(FilesListReader& reader) {
  Lines lines;
  while (auto line = reader.nextLine())
    lines.emplace_back(*line);
  return lines;
}

// The same through the raw lines, each cleaned after it was read.
Lines readRawLinesCleaned(FilesListReader& reader) {
  Lines lines;
  while (auto line = reader.nextRawLine())
    lines.emplace_back(reader.entryOf(*line));
  return lines;
}

// Long lines are shown by their length: "x65535" for 65535 bytes of x.
std::string summary(const Lines& lines) {
  std::string text;
  for (const std::string& line : lines) {
    if (line.size() > 40 && line.find_first_not_of('x') == std::string::npos)
      text += "x" + std::to_string(line.size());
    else
      text += line;
    text += '|';
  }
  return text;
}

class FilesListReaderTest : public ::testing::Test {
 protected:
  Lines linesOf(const std::string& content) {
    writeText(file, content);
    EXPECT_TRUE(reader.open(file));
    const Lines lines = readLines(reader);
    EXPECT_TRUE(reader.open(file));
    EXPECT_TRUE(readRawLinesCleaned(reader) == lines) << "raw lines, cleaned, differ";
    return lines;
  }

  TempDir dir;
  const std::string file = dir / "files";
  FilesListReader reader;
};

TEST_F(FilesListReaderTest, LinesEndAtLfWithOneCrBeforeIt) {
  struct Case {
    const char* name;
    std::string content;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"lf", "usr/bin/a\nusr/\n", {"usr/bin/a", "usr/"}},
      {"crlf reads as lf", "usr/bin/a\r\nusr/\r\n", {"usr/bin/a", "usr/"}},
      {"only one cr goes", "a\r\r\n", {"a\r"}},
      {"a cr inside stays", "a\rb\n", {"a\rb"}},
      {"last line without lf", "a\nlast", {"a", "last"}},
      {"a cr without lf stays", "a\nlast\r", {"a", "last\r"}},
      {"empty lines are entries", "\n\r\nx\n", {"", "", "x"}},
      {"a final lf adds no entry", "a\n", {"a"}},
      {"empty file", "", {}},
      {"older records' spellings come out cleaned",
       "usr//lib/x\nusr/./lib/y\r\n./usr/\n.a/\n",
       {"usr/lib/x", "usr/lib/y", "usr/", ".a/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(linesOf(c.content), c.lines);
  }
  writeText(file, "usr//lib/x\n./usr/\r\nlast/./y");
  ASSERT_TRUE(reader.open(file));
  Lines raw;
  while (auto line = reader.nextRawLine())
    raw.emplace_back(*line);
  EXPECT_EQ(raw, (Lines{"usr//lib/x", "./usr/", "last/./y"})) << "raw lines are as spelt";
}

// A line counted with its line end may hold the limit; the first longer one
// ends the reading and what came before stands.
TEST_F(FilesListReaderTest, TheFirstLineOverTheLimitEndsTheReading) {
  const std::string fits(kFilesListLineLimit - 1, 'x');
  const std::string over(kFilesListLineLimit, 'x');
  const std::string fitsWithCr(kFilesListLineLimit - 2, 'x');
  struct Case {
    const char* name;
    std::string content;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {"limit with lf", "a\n" + fits + "\nb\n", "a|x65535|b|"},
      {"one byte over with lf", "a\n" + over + "\nb\n", "a|"},
      {"limit with crlf", "a\n" + fitsWithCr + "\r\nb\n", "a|x65534|b|"},
      {"one byte over with crlf", "a\n" + fits + "\r\nb\n", "a|"},
      {"last line one byte under", "a\n" + fits, "a|x65535|"},
      {"last line at the limit", "a\n" + over, "a|"},
      {"over at the very start", over + "\na\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summary(linesOf(c.content)), c.lines);
  }
}

// Megabytes of short lines and long ones near the limit, so that lines
// cross the refills of the buffer at many offsets.
TEST_F(FilesListReaderTest, LinesCrossingRefillsComeOutWhole) {
  Lines want;
  std::string content;
  size_t length = 1;
  while (content.size() < 16 * kFilesListLineLimit) {
    length = (length * 7919 + 13) % (kFilesListLineLimit - 2);
    std::string line(want.size() % 4 == 0 ? length : length % 300, 'a');
    for (size_t i = 0; i < line.size(); i += 97)
      line[i] = static_cast<char>('b' + want.size() % 20);
    content += line + (want.size() % 3 == 0 ? "\r\n" : "\n");
    want.push_back(std::move(line));
  }
  content += "end";
  want.push_back("end");
  EXPECT_TRUE(linesOf(content) == want) << "the lines differ";
}

// The buffer is shared; a file opened while another is half read starts
// afresh and carries nothing over.
TEST_F(FilesListReaderTest, OpeningAnotherFileStartsAfresh) {
  writeText(file, "a\nb\nc\n");
  writeText(dir / "other", "x\ny");
  ASSERT_TRUE(reader.open(file));
  ASSERT_EQ(reader.nextLine().value_or("?"), "a");
  ASSERT_TRUE(reader.open(dir / "other"));
  EXPECT_EQ(readLines(reader), (Lines{"x", "y"}));
  EXPECT_FALSE(reader.nextLine()) << "the end stays the end";
}

// A FIFO could block the run for ever, a device could never end: neither is
// read, and neither is what a failed open leaves behind.
TEST_F(FilesListReaderTest, OnlyARegularFileIsRead) {
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  test::makeTree(dir / "directory");
  for (const std::string& path :
       {dir / "fifo", std::string("/dev/zero"), dir / "directory", dir / "missing"}) {
    SCOPED_TRACE(path);
    writeText(file, "left\nover\n");
    ASSERT_TRUE(reader.open(file));
    ASSERT_TRUE(reader.nextLine());
    EXPECT_FALSE(reader.open(path));
    EXPECT_FALSE(reader.nextLine());
    EXPECT_FALSE(reader.skipToLine("over"));
  }
}

// Why a reading ended: a caller that acts on the whole list must not take a
// shorter one for it.
TEST_F(FilesListReaderTest, TellsWhyTheReadingEnded) {
  using Stop = FilesListReader::Stop;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  writeText(dir / "whole", "a\nb\n");
  writeText(dir / "overlong", "a\n" + std::string(kFilesListLineLimit, 'x') + "\nb\n");
  const Fd db(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(makeSymlink("whole", dir / "link"));
  struct Case {
    const char* name;
    Stop stop;
    size_t lines;
  };
  for (const Case& c : {Case{"whole", Stop::None, 2}, Case{"overlong", Stop::LineTooLong, 1},
                        Case{"fifo", Stop::NotAList, 0}, Case{"link", Stop::NotAList, 0},
                        Case{"missing", Stop::NoList, 0}}) {
    SCOPED_TRACE(c.name);
    reader.openAt(db.get(), c.name);
    EXPECT_EQ(readLines(reader).size(), c.lines);
    EXPECT_EQ(reader.stop(), c.stop);
  }
}

// A record's list is read below its directory without any link on the way.
TEST_F(FilesListReaderTest, OpenAtFollowsNoLink) {
  test::makeTree(dir / "db/real");
  writeText(dir / "db/real/files", "a\n");
  ASSERT_TRUE(makeSymlink("real", dir / "db/linked"));
  ASSERT_TRUE(makeSymlink("files", dir / "db/real/alias"));
  const Fd db(::open((dir / "db").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(reader.openAt(db.get(), "real/files"));
  EXPECT_EQ(readLines(reader), Lines{"a"});
  EXPECT_FALSE(reader.openAt(db.get(), "linked/files"));
  EXPECT_FALSE(reader.openAt(db.get(), "real/alias"));
  EXPECT_FALSE(reader.openAt(db.get(), "../db/real/files"));
}

// Skipping to an entry finds it exactly where reading line by line would,
// and the reading goes on after it; it ends where that reading ends.
TEST_F(FilesListReaderTest, SkipToLineAgreesWithReadingLineByLine) {
  const std::string fits(kFilesListLineLimit - 1, 'x');
  const std::string over(kFilesListLineLimit, 'x');
  std::string bulk;
  for (int i = 0; i < 20000; ++i)
    bulk += "usr/share/doc/pkg/file" + std::to_string(i) + "\n";
  struct Case {
    const char* name;
    std::string content;
    std::string entry;
    bool found;
    std::string next;  // the line after it, or "-" for none
  };
  const std::vector<Case> cases = {
      {"plain", "a\nb\nc\n", "b", true, "c"},
      {"first line", "b\nc\n", "b", true, "c"},
      {"only whole lines", "ab\nbc\nb\nd\n", "b", true, "d"},
      {"crlf line", "a\r\nb\r\nc\r\n", "b", true, "c"},
      {"an entry ending in cr wants it in the line", "b\r\nb\r\r\nc\n", "b\r", true, "c"},
      {"last line without lf", "a\nb", "b", true, "-"},
      {"a last line ending in cr", "a\nb\r", "b\r", true, "-"},
      {"missing", "a\nb\n", "c", false, "-"},
      {"empty entry", "a\n\nb\n", "", true, "b"},
      {"beyond many refills", bulk + "target\nafter\n", "target", true, "after"},
      {"within many refills", bulk, "usr/share/doc/pkg/file12345", true,
       "usr/share/doc/pkg/file12346"},
      {"not past an overlong line", "a\n" + over + "\nb\n", "b", false, "-"},
      {"not in an overlong last line", "a\n" + over + "b", "b", false, "-"},
      {"a line at the limit", "a\n" + fits + "\nb\n", fits, true, "b"},
      {"a last line at the limit is overlong", "a\n" + over, over, false, "-"},
      {"a doubled slash of an older record", "usr/b\nusr//lib/x\nc\n", "usr/lib/x", true, "c"},
      {"a dot component", "usr/./lib/y\nc\n", "usr/lib/y", true, "c"},
      {"a hidden file before it", "a/.x\nusr/lib/x\nc\n", "usr/lib/x", true, "c"},
      {"the unclean spelling itself is not the entry", "usr//x\nc\n", "usr//x", false, "-"},
      {"an unclean last line", "a\nusr//x", "usr/x", true, "-"},
      {"unclean after many refills", bulk + "usr//share/t\nafter\n", "usr/share/t", true, "after"},
      {"the next line comes out cleaned", "usr//a\nusr/./b/\n", "usr/a", true, "usr/b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeText(file, c.content);
    ASSERT_TRUE(reader.open(file));
    EXPECT_EQ(reader.skipToLine(c.entry), c.found);
    EXPECT_EQ(std::string(reader.nextLine().value_or("-")), c.next);
  }
}

}  // namespace
}  // namespace jux
