#include "jux_utils/package_utils/format/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "jux_utils/sys/fs.h"
#include "support/cli_runner.h"
#include "support/package_builder.h"
#include "support/raw_tar.h"
#include "support/temp_dir.h"

namespace jux {
namespace {

using test::PackageBuilder;
using test::pkgInfoText;
using test::TarForm;

// pkgInfoText fills in the other fields, so this text passes the required-field check. Some tests
// below rely on it being short enough to fit in one 512-byte tar block.
const std::string kInfo = pkgInfoText({.name = "demo"});
const std::string kSourceInfo = pkgInfoText({.name = "demo", .type = "source"});

// Takes results of different value types. A success gives the marker text instead of touching
// error(), so a comparison that expected a failure prints something readable.
std::string errorOf(const auto& result) {
  return result ? std::string("<no error>") : result.error().message();
}

// Holds its own copies of the strings, so a listing stays usable after the reader local to
// listMembers has gone.
struct Listed {
  std::string name;
  char typeFlag;
  mode_t mode;
  std::string linkName;
  int64_t size;
  bool operator==(const Listed&) const = default;
};

// Lets gtest print a mismatch in a listing. A NUL type flag is shown as '0' to keep the output
// printable, though operator== still tells the two apart. The stream is set back to decimal after
// the octal mode, or the size would come out in octal.
std::ostream& operator<<(std::ostream& os, const Listed& m) {
  return os << "{" << m.name << " '" << (m.typeFlag ? m.typeFlag : '0') << "' " << std::oct
            << m.mode << std::dec << " -> " << m.linkName << " size " << m.size << "}";
}

// Every member header of the package, in order.
std::vector<Listed> listMembers(const std::string& path) {
  std::vector<Listed> listed;
  auto reader = PackageReader::open(path);
  if (!reader) {
    // A failure here is recorded without stopping the caller, which gets the members gathered so
    // far and compares them as usual.
    ADD_FAILURE() << reader.error().message();
    return listed;
  }
  for (;;) {
    auto member = reader->next();
    if (!member) {
      ADD_FAILURE() << member.error().message();
      break;
    }
    // next() has three outcomes: an error, a member, or an empty value inside a success, which
    // marks the end of the archive.
    if (!*member)
      break;
    const ArchiveMember& m = **member;
    listed.push_back({std::string(m.name), m.typeFlag, m.mode, std::string(m.linkName), m.size});
  }
  auto closed = reader->close();
  EXPECT_TRUE(closed) << errorOf(closed);
  return listed;
}

// gtest builds a new fixture for each test, so tests share no files. Within a test the default
// name is the same on every call, so writing another case to pkg() replaces the previous one.
class ArchiveTest : public ::testing::Test {
 protected:
  std::string pkg(const std::string& name = "demo-1.0.jux") const { return dir_ / name; }
  test::TempDir dir_;
};

TEST_F(ArchiveTest, EveryReaderReportsAMissingFileAsNotFound) {
  const std::string missing = pkg("absent.jux");
  // The text starts with "stat", so the absence has to be noticed by the stat and not by a later
  // open or read.
  const std::string expected = "stat " + missing + ": No such file or directory";
  auto raw = GetPackageInfoRaw(missing);
  auto info = ReadPackage(missing);
  auto scripts = ReadPackageScripts(missing);
  auto source = GetSourceScript(missing);
  EXPECT_EQ(errorOf(raw), expected);
  EXPECT_EQ(errorOf(info), expected);
  EXPECT_EQ(errorOf(scripts), expected);
  EXPECT_EQ(errorOf(source), expected);
  EXPECT_TRUE(raw.error().isNotFound());
}

TEST_F(ArchiveTest, InputThatIsNotGzipFailsWhenTheReaderOpens) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string message;
  };
  PackageBuilder valid;
  valid.file("pkg.info", kInfo);
  const Case cases[] = {
      {"empty file", [](const std::string& p) { test::writeText(p, ""); },
       "gzip: unexpected end of file"},
      {"gzip header cut short", [&](const std::string& p) { valid.writeTruncated(p, 5); },
       "gzip: unexpected end of file"},
      {"plain tar", [&](const std::string& p) { valid.writePlainTar(p); }, "gzip: invalid header"},
      {"text file", [](const std::string& p) { test::writeText(p, "name: demo\n"); },
       "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    const std::string path = pkg();
    c.make(path);
    // Each names the package file it could not read.
    const std::string message = path + ": " + c.message;
    EXPECT_EQ(errorOf(PackageReader::open(path)), message) << c.what;
    EXPECT_EQ(errorOf(GetPackageInfoRaw(path)), message) << c.what;
    EXPECT_EQ(errorOf(ReadPackageScripts(path)), message) << c.what;
    EXPECT_EQ(errorOf(GetSourceScript(path)), message) << c.what;
  }
}

TEST_F(ArchiveTest, UnreadableFileReportsTheOpen) {
  const std::string path = pkg("a-directory.jux");
  test::makeTree(path);
  // open(2) on a directory succeeds; reading it fails.
  EXPECT_EQ(errorOf(GetPackageInfoRaw(path)), "read " + path + ": Is a directory");
}

// The stored name is compared as it stands, with no cleaning of "./" or "/", and its position in
// the archive does not matter. With duplicates the first one counts here, whereas the script table
// keeps the last.
TEST_F(ArchiveTest, MetadataReadersFindOnlyTheExactFirstPkgInfo) {
  struct Case {
    const char* what;
    std::function<void(PackageBuilder&)> members;
    std::string expected;  // raw text, or the error message
    bool ok;
  };
  const Case cases[] = {
      {"pkg.info first", [](PackageBuilder& b) { b.file("pkg.info", kInfo).dir("files/"); }, kInfo,
       true},
      {"pkg.info after the payload",
       [](PackageBuilder& b) { b.dir("files/").file("files/a", "x").file("pkg.info", kInfo); },
       kInfo, true},
      {"the first of two wins",
       [](PackageBuilder& b) { b.file("pkg.info", kInfo).file("pkg.info", "name: second\n"); },
       kInfo, true},
      {"./pkg.info is another name", [](PackageBuilder& b) { b.file("./pkg.info", kInfo); },
       "pkg.info not found in archive", false},
      {"/pkg.info is another name", [](PackageBuilder& b) { b.file("/pkg.info", kInfo); },
       "pkg.info not found in archive", false},
      {"nested pkg.info is another name",
       [](PackageBuilder& b) { b.file("files/pkg.info", kInfo); }, "pkg.info not found in archive",
       false},
      {"no members at all", [](PackageBuilder&) {}, "pkg.info not found in archive", false},
  };
  for (const auto& c : cases) {
    // A new builder for each case, so that members do not pile up from one case to the next.
    PackageBuilder b;
    c.members(b);
    b.write(pkg());
    auto raw = GetPackageInfoRaw(pkg());
    EXPECT_EQ(raw.has_value(), c.ok) << c.what;
    EXPECT_EQ(raw ? *raw : raw.error().message(), c.expected) << c.what;
  }
}

TEST_F(ArchiveTest, ReadPackageParsesWithRequiredFields) {
  PackageBuilder()
      .file("pkg.info", pkgInfoText({.name = "demo", .depends = {"a", "b"}}))
      .write(pkg());
  auto info = ReadPackage(pkg());
  ASSERT_TRUE(info) << errorOf(info);
  EXPECT_EQ(*info, (PackageInfo{.Name = "demo",
                                .Description = "A test package",
                                .Version = "1.0",
                                .Arch = "any",
                                .Type = "binary",
                                .Depends = {"a", "b"}}));

  // The name is present, so the description is the missing field that gets reported.
  PackageBuilder().file("pkg.info", "name: demo\n").write(pkg());
  EXPECT_EQ(errorOf(ReadPackage(pkg())), "this package contains no description");
  PackageBuilder().file("pkg.info", "name: demo\nbroken\n").write(pkg());
  EXPECT_EQ(errorOf(ReadPackage(pkg())), "invalid pkg.info format at line 1");
}

// Reading hooks means walking the whole archive, since a later member of the same name replaces
// the earlier text. Names must match exactly, including case and the ".sh" ending. An empty hook
// still gets an entry, so it differs from an absent one.
TEST_F(ArchiveTest, ScriptTableHoldsTheTopLevelHooksLastOneWins) {
  struct Case {
    const char* what;
    std::function<void(PackageBuilder&)> members;
    ScriptTable expected;
  };
  const Case cases[] = {
      {"no hooks", [](PackageBuilder& b) { b.file("pkg.info", kInfo).file("files/a", "x"); }, {}},
      {"all five",
       [](PackageBuilder& b) {
         b.file("pre_install.sh", "1").file("post_install.sh", "2").file("pre_update.sh", "3");
         b.file("post_update.sh", "4").file("post_remove.sh", "5");
       },
       {{"pre_install.sh", "1"},
        {"post_install.sh", "2"},
        {"pre_update.sh", "3"},
        {"post_update.sh", "4"},
        {"post_remove.sh", "5"}}},
      {"a later member replaces an earlier one",
       [](PackageBuilder& b) {
         b.file("post_remove.sh", "first").file("files/x", "y").file("post_remove.sh", "second");
       },
       {{"post_remove.sh", "second"}}},
      {"only top-level exact names are hooks",
       [](PackageBuilder& b) {
         b.file("scripts/pre_install.sh", "no").file("./post_install.sh", "no");
         b.file("files/pre_update.sh", "no").file("Post_remove.sh", "no").file("pre_install", "no");
         b.file("pre_install.sh", "#!/bin/bash\necho hi\n");
       },
       {{"pre_install.sh", "#!/bin/bash\necho hi\n"}}},
      {"an empty hook is present",
       [](PackageBuilder& b) { b.file("post_update.sh", ""); },
       {{"post_update.sh", ""}}},
  };
  for (const auto& c : cases) {
    PackageBuilder b;
    c.members(b);
    b.write(pkg());
    auto scripts = ReadPackageScripts(pkg());
    ASSERT_TRUE(scripts) << c.what << ": " << errorOf(scripts);
    EXPECT_EQ(*scripts, c.expected) << c.what;
  }
}

// A payload of the given size whose bytes do not repeat in short cycles, so
// a shifted or dropped block shows.
std::string payload(size_t size, unsigned seed) {
  std::string data(size, '\0');
  // Unsigned arithmetic wraps modulo 2^32, so the same seed gives the same bytes on every run.
  // Adding 1 keeps seed 0 from starting at state 0.
  uint32_t state = seed * 2654435761u + 1;
  for (char& c : data) {
    state = state * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator have short cycles: the lowest
    // byte alone would repeat after 256 steps. The result also hardly compresses, so a cut at a
    // fraction of the gzip size lands at about the same fraction of the tar data.
    c = static_cast<char>(state >> 24);
  }
  return data;
}

TEST_F(ArchiveTest, SourceScriptAfterALargeTreeComesBackWhole) {
  // Over 200,000 bytes, and placed after 6 MiB of blobs, so the script cannot arrive in one small
  // read and the skipped data before it must be consumed exactly.
  const std::string script = "prepare() { :; }\nbuild() {\n" + std::string(200000, '#') + "\n}\n";
  PackageBuilder b;
  b.file("pkg.info", kSourceInfo).dir("source-files/");
  for (unsigned i = 0; i < 6; ++i)
    b.file("source-files/blob" + std::to_string(i), payload(1 << 20, i));
  b.file("source.sh", script, 0755).write(pkg());

  auto text = GetSourceScript(pkg());
  ASSERT_TRUE(text) << errorOf(text);
  // The sizes are compared first for a short message; the contents go through EXPECT_TRUE so that
  // a mismatch does not print both texts in full.
  EXPECT_EQ(text->size(), script.size());
  EXPECT_TRUE(*text == script);
}

TEST_F(ArchiveTest, SourceScriptErrors) {
  // Having a source.sh is not enough: the type in pkg.info decides, and here it is binary.
  PackageBuilder().file("pkg.info", kInfo).file("source.sh", "build() { :; }\n").write(pkg());
  EXPECT_EQ(errorOf(GetSourceScript(pkg())), "package not of source type");

  // The type is decided before the rest of the archive is read.
  PackageBuilder damaged;
  // The large member makes up nearly all of the compressed size, so half of the bytes end inside
  // it and pkg.info before it stays whole. Reading on would give a truncation error in place of
  // the type error.
  damaged.file("pkg.info", kInfo).file("files/big", payload(1 << 20, 7));
  damaged.writeTruncated(pkg(), damaged.gzipBytes().size() / 2);
  EXPECT_EQ(errorOf(GetSourceScript(pkg())), "package not of source type");

  // The type is compared with regard to case, so "Source" is not "source".
  PackageBuilder().file("pkg.info", pkgInfoText({.type = "Source"})).write(pkg());
  EXPECT_EQ(errorOf(GetSourceScript(pkg())), "package not of source type");

  PackageBuilder().file("pkg.info", kSourceInfo).file("./source.sh", "x").write(pkg());
  EXPECT_EQ(errorOf(GetSourceScript(pkg())), "package does not contain a source.sh file");

  // This text lacks both a description and a type. The description is reported, which shows that
  // the required fields are checked before the type.
  PackageBuilder().file("pkg.info", "name: x\n").write(pkg());
  EXPECT_EQ(errorOf(GetSourceScript(pkg())), "this package contains no description");
}

TEST_F(ArchiveTest, DamagedArchivesReportTheReaderError) {
  PackageBuilder source;
  source.file("pkg.info", kSourceInfo).file("source-files/big", payload(1 << 20, 3));
  source.file("source.sh", "build() { :; }\n");
  const std::string whole = source.gzipBytes();

  source.writeTruncated(pkg(), whole.size() / 2);
  auto cut = GetSourceScript(pkg());
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().message(), "package does not contain a source.sh file");
  EXPECT_FALSE(cut.error().message().empty());
  // The whole archive is walked for the scripts, so the cut shows there too.
  EXPECT_EQ(errorOf(ReadPackageScripts(pkg())), cut.error().message());
  // pkg.info comes before the cut and is still found.
  EXPECT_EQ(GetPackageInfoRaw(pkg()).value_or(""), kSourceInfo);

  // A header block whose checksum no longer matches: the members before it
  // are still read, the walk past it fails.
  std::string tar = PackageBuilder().file("pkg.info", kInfo).file("post_remove.sh", "x").tarBytes();
  tar[1024] ^= 1;  // name of the second header, after pkg.info's header and data block
  test::writeText(pkg(), test::gzipCompress(tar));
  EXPECT_EQ(GetPackageInfoRaw(pkg()).value_or("<error>"), kInfo);
  EXPECT_EQ(errorOf(ReadPackageScripts(pkg())), pkg() + ": Damaged tar archive");
}

TEST_F(ArchiveTest, AMemberCutShortIsAnErrorNotAShorterText) {
  // A truncated metadata text or hook would otherwise be taken for the
  // whole one (a dependency list cut after its first item, half a script).
  const std::string info = kInfo + "#" + payload(1 << 20, 5);
  PackageBuilder b;
  b.file("pkg.info", info).file("post_remove.sh", "#" + payload(1 << 20, 6));
  const size_t size = b.gzipBytes().size();
  b.writeTruncated(pkg(), size / 4);
  auto raw = GetPackageInfoRaw(pkg());
  EXPECT_FALSE(raw) << "read " << raw.value_or("").size() << " of " << info.size() << " bytes";
  // The two members are about equal in size and hardly compress, so three quarters of the gzip
  // bytes end about halfway through post_remove.sh. The hook is far below its own size limit,
  // which leaves the cut as the cause of the failure.
  b.writeTruncated(pkg(), size * 3 / 4);
  EXPECT_FALSE(ReadPackageScripts(pkg()));
}

// A ustar header for a member of any size, for archives too large to build
// in memory: the data is then appended as separate gzip members.
std::string tarHeader(const std::string& name, uint64_t size) {
  std::string header(512, '\0');
  // The name must be at most 100 bytes, the width of its field; nothing here checks that. The
  // zero-filled block supplies the padding after it.
  std::memcpy(header.data(), name.data(), name.size());
  std::snprintf(&header[100], 8, "%07o", 0644);
  std::snprintf(&header[108], 8, "%07o", 0);
  std::snprintf(&header[116], 8, "%07o", 0);
  // Eleven octal digits and a NUL fill the field, so the size must stay below 8 GiB. The 4 GiB
  // used below is 40000000000 in octal, exactly eleven digits.
  std::snprintf(&header[124], 12, "%011llo", static_cast<unsigned long long>(size));
  std::snprintf(&header[136], 12, "%011o", 0);
  header[156] = '0';
  std::memcpy(&header[257], "ustar", 6);
  std::memcpy(&header[263], "00", 2);
  // The checksum is defined with its own field read as spaces, so this must come after the other
  // fields are set and before the sum.
  std::memset(&header[148], ' ', 8);
  unsigned sum = 0;
  // The bytes are added as unsigned values; with signed char, bytes above 127 would lower the sum.
  for (unsigned char c : header)
    sum += c;
  // Writes six digits and a NUL, leaving the eighth byte as the space set above. The largest
  // possible sum, 512 * 255 = 130560, fits in six octal digits.
  std::snprintf(&header[148], 8, "%06o", sum);
  return header;
}

// The tar bytes of a member's data, padded to whole blocks.
std::string padded(std::string data) {
  // Rounds up to a multiple of 512: 1 byte becomes 512, 512 stays 512, and empty data stays empty.
  data.resize((data.size() + 511) / 512 * 512, '\0');
  return data;
}

// Two zero blocks of 512 bytes mark the end of a tar archive.
const std::string kEndOfArchive(1024, '\0');

// A package whose first member is `size` zero bytes, stored as one gzip
// member per MiB, followed by pkg.info.
std::string zerosThenInfo(const std::string& name, uint64_t size) {
  std::string bytes = test::gzipCompress(tarHeader(name, size));
  const std::string mebibyte = test::gzipCompress(std::string(1 << 20, '\0'));
  // The size must be a whole number of MiB, since the shift drops a remainder that the header
  // would still announce. A MiB is also a multiple of 512, so the data needs no padding. For 4 GiB
  // the loop appends the same small compressed string 4096 times.
  for (uint64_t i = 0; i < size >> 20; ++i)
    bytes += mebibyte;
  bytes += test::gzipCompress(tarHeader("pkg.info", kInfo.size()) + padded(kInfo) + kEndOfArchive);
  return bytes;
}

long peakRssKib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // On Linux this is in KiB. It is the highest value the process has reached so far and does not
  // fall when memory is freed, so the difference of two readings counts only growth beyond the
  // earlier peak.
  return usage.ru_maxrss;
}

TEST_F(ArchiveTest, GzipMembersAreReadInTurnAndEachTrailerIsChecked) {
  const std::string tar =
      PackageBuilder().file("pkg.info", kInfo).file("post_remove.sh", "echo bye\n").tarBytes();
  // pkg.info's header and data block make the first member.
  const std::string first = test::gzipCompress(tar.substr(0, 1024));
  const std::string second = test::gzipCompress(tar.substr(1024, 700));
  const std::string rest = test::gzipCompress(tar.substr(1724));
  const std::string whole = first + test::gzipCompress("") + second + rest;
  auto flipped = [](std::string bytes, size_t fromEnd) {
    bytes[bytes.size() - fromEnd] ^= 0x40;
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string scriptsError;  // empty: the table reads back whole
    bool infoReadable = true;  // the metadata readers stop after pkg.info's member
  };
  const Case cases[] = {
      {"concatenated members, one of them empty", whole, ""},
      {"wrong CRC in the last trailer", first + second + flipped(rest, 8),
       "gzip: invalid compressed data: checksum or length mismatch"},
      {"wrong length in the first trailer", flipped(first, 1) + second + rest,
       "gzip: invalid compressed data: checksum or length mismatch", false},
      {"cut inside a member's data", first + second.substr(0, second.size() / 2),
       "gzip: unexpected end of file"},
      {"cut before the last trailer", whole.substr(0, whole.size() - 4),
       "gzip: unexpected end of file"},
      {"garbage after the last member", whole + "garbage",
       "gzip: trailing data is not a gzip member"},
      {"zeros after the last member", whole + std::string(8, '\0'),
       "gzip: trailing data is not a gzip member"},
      {"half a member after the last one", whole + first.substr(0, 5),
       "gzip: unexpected end of file"},
  };
  for (const auto& c : cases) {
    test::writeText(pkg(), c.bytes);
    auto scripts = ReadPackageScripts(pkg());
    if (c.scriptsError.empty()) {
      EXPECT_EQ(scripts.value_or(ScriptTable{}), (ScriptTable{{"post_remove.sh", "echo bye\n"}}))
          << c.what << ": " << errorOf(scripts);
    } else {
      EXPECT_EQ(errorOf(scripts), pkg() + ": " + c.scriptsError) << c.what;
    }
    auto info = GetPackageInfoRaw(pkg());
    if (c.infoReadable)
      EXPECT_EQ(info.value_or("<error>"), kInfo) << c.what;
    else
      EXPECT_EQ(errorOf(info), pkg() + ": " + c.scriptsError) << c.what;
  }
}

TEST_F(ArchiveTest, MemberNamesComeBackByteForByte) {
  // UTF-8, Latin-1 bytes that are no UTF-8, and a long name with such a byte
  // that needs the PAX or GNU extension.
  const std::vector<std::string> names = {"caf\xc3\xa9", "latin1-\xe9\xff",
                                          std::string(120, 'n') + "-\xfe"};
  const std::string tree = dir_ / "tree";
  test::makeTree(tree + "/files");
  for (const std::string& name : names)
    test::writeText(tree + "/files/" + name, "x");
  // ustar is left out because the last name is 122 bytes long without a slash, and its name field
  // holds 100.
  for (const char* format : {"gnu", "pax"}) {
    const std::string out = pkg(std::string(format) + ".jux");
    auto made = test::runProgram("/usr/bin/tar", {"--format=" + std::string(format), "-czf", out,
                                                  "-C", tree, "--sort=name", "files"});
    ASSERT_EQ(made.status, 0) << format << ": " << made.err;
    std::vector<std::string> listed;
    for (const Listed& m : listMembers(out))
      listed.push_back(m.name);
    std::vector<std::string> expected = {"files/"};
    for (const std::string& name : names)
      expected.push_back("files/" + name);
    // Puts the expected names in the order that --sort=name gives; "files/" comes first as the
    // prefix of the others.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected) << format;
  }
}

TEST_F(ArchiveTest, OversizedSmallMembersAreRefusedUnread) {
  // 100 MiB of pkg.info, its data never inflated.
  test::writeText(pkg(), [] {
    // The header alone announces 100 MiB, which is enough for the refusal.
    std::string bytes = test::gzipCompress(tarHeader("pkg.info", 100 << 20));
    const std::string mebibyte = test::gzipCompress(std::string(1 << 20, 'a'));
    for (int i = 0; i < 100; ++i)
      bytes += mebibyte;
    return bytes + test::gzipCompress(kEndOfArchive);
  }());
  EXPECT_EQ(errorOf(GetPackageInfoRaw(pkg())), "pkg.info is larger than 1 MiB");
  EXPECT_EQ(errorOf(ReadPackage(pkg())), "pkg.info is larger than 1 MiB");

  // The shift binds tighter than the |, so this is 16 MiB plus one byte, 16777217: the smallest
  // size over the limit.
  const std::string bigScript(16 << 20 | 1, '#');
  PackageBuilder().file("pkg.info", kInfo).file("post_install.sh", bigScript).write(pkg());
  EXPECT_EQ(errorOf(ReadPackageScripts(pkg())), "post_install.sh is larger than 16 MiB");
  PackageBuilder().file("pkg.info", kSourceInfo).file("source.sh", bigScript).write(pkg());
  EXPECT_EQ(errorOf(GetSourceScript(pkg())), "source.sh is larger than 16 MiB");

  // At the limits themselves the texts are read.
  PackageBuilder()
      .file("pkg.info", kInfo + std::string((1 << 20) - kInfo.size(), '#'))
      .file("post_install.sh", std::string(16 << 20, '#'))
      .write(pkg());
  EXPECT_EQ(GetPackageInfoRaw(pkg()).value_or("").size(), size_t{1} << 20);
  EXPECT_EQ(ReadPackageScripts(pkg()).value_or(ScriptTable{})["post_install.sh"].size(),
            size_t{16} << 20);
}

TEST_F(ArchiveTest, AGzipBombIsSkippedAsAStreamInFlatMemory) {
  // 4 GiB of zeros in a payload member before pkg.info, about 4 MB on disk.
  test::writeText(pkg(), zerosThenInfo("files/zeros", uint64_t{4} << 30));
  const long before = peakRssKib();
  EXPECT_EQ(GetPackageInfoRaw(pkg()).value_or("<error>"), kInfo);
  // The bound is 32 MiB, in the KiB of peakRssKib. Holding even one hundredth of the 4 GiB member
  // in memory would exceed it.
  EXPECT_LT(peakRssKib() - before, 32 * 1024) << "peak RSS grew";
}

TEST_F(ArchiveTest, ScriptTableCacheRereadsOnlyAChangedFile) {
  auto make = [&](const std::string& hook) {
    PackageBuilder().file("pkg.info", kInfo).file("post_remove.sh", hook).write(pkg());
  };
  // Sets both the access and the modification time. ASSERT_EQ needs a function returning void,
  // which this lambda is; a failure leaves only the lambda, not the test.
  auto setModified = [&](struct timespec when) {
    const struct timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, pkg().c_str(), times, 0), 0);
  };
  const struct timespec when = {1700000000, 123456789};
  make("one\n");
  setModified(when);
  ScriptTableCache cache;
  EXPECT_EQ(cache.get(pkg()).value_or(ScriptTable{})["post_remove.sh"], "one\n");

  // Rewritten in place with the same size and time: the same identity, so
  // the stored table is what the cache answers.
  make("two\n");
  // Without this the rewrite would carry a new time and be read again. The two hooks have equal
  // length because the file size must not change either.
  setModified(when);
  EXPECT_EQ(ReadPackageScripts(pkg(), cache).value_or(ScriptTable{})["post_remove.sh"], "one\n");
  // One nanosecond later is another file.
  setModified({when.tv_sec, when.tv_nsec + 1});
  EXPECT_EQ(ReadPackageScripts(pkg(), cache).value_or(ScriptTable{})["post_remove.sh"], "two\n");
  // So is a replacement under the same name, and a missing file is reported.
  PackageBuilder().file("pkg.info", kInfo).write(pkg("other.jux"));
  ASSERT_EQ(::rename(pkg("other.jux").c_str(), pkg().c_str()), 0);
  // The replacement has no hooks, so the right answer is an empty table. The fallback is
  // deliberately not empty, so that an error cannot pass for that answer.
  EXPECT_EQ(cache.get(pkg()).value_or(ScriptTable{{"x", "x"}}), ScriptTable{});
  ASSERT_EQ(::unlink(pkg().c_str()), 0);
  // The table is still stored from the last read, yet a missing file gives an error and not the
  // old answer.
  EXPECT_EQ(errorOf(cache.get(pkg())), "stat " + pkg() + ": No such file or directory");
}

// The payload pass reads the stream the table's read kept, as long as the
// file is the one that was read; a changed file is read anew.
TEST_F(ArchiveTest, ScriptTableCacheSpoolServesThePayloadOfAnUnchangedFile) {
  auto make = [&](const std::string& payload) {
    PackageBuilder().file("pkg.info", kInfo).file("files/a", payload).write(pkg());
  };
  auto setModified = [&](struct timespec when) {
    const struct timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, pkg().c_str(), times, 0), 0);
  };
  // Walks the archive to its end or to an error and returns the text of files/a: empty if the
  // member never turned up, "?" if it was found but could not be read.
  auto payloadOf = [&](ScriptTableCache& cache) {
    auto reader = cache.openPayload(pkg());
    EXPECT_TRUE(reader) << errorOf(reader);
    std::string data;
    for (;;) {
      auto member = reader->next();
      if (!member || !*member)
        break;
      if ((*member)->name == "files/a")
        data = reader->readData().value_or("?");
    }
    return data;
  };
  const struct timespec when = {1700000000, 5};
  make("old");
  setModified(when);
  const std::string spoolDir = pkg("spool");
  ASSERT_EQ(::mkdir(spoolDir.c_str(), 0755), 0);
  const Fd spoolFd(::open(spoolDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ScriptTableCache cache;
  // Must come before get(), since it is that read of the archive which fills the spool.
  cache.spoolInto(spoolFd.get());
  ASSERT_TRUE(cache.get(pkg()));
  EXPECT_EQ(listDir(spoolDir).value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{});  // the spool has no name

  make("new");  // same size and time: the spool still answers
  setModified(when);
  EXPECT_EQ(payloadOf(cache), "old");
  // The time no longer matches the one stored with the spool, so the payload comes from the file,
  // which has held "new" since the rewrite.
  setModified({when.tv_sec, when.tv_nsec + 1});
  EXPECT_EQ(payloadOf(cache), "new");

  ScriptTableCache unspooled;  // without a spool the file itself is read
  ASSERT_TRUE(unspooled.get(pkg()));
  EXPECT_EQ(payloadOf(unspooled), "new");
}

TEST_F(ArchiveTest, MembersCarryTheirTypeFlagModeAndLinkTarget) {
  for (TarForm form : {TarForm::Ustar, TarForm::Pax, TarForm::Gnu}) {
    PackageBuilder b(form);
    b.dir("files/", 0755).file("files/tool", "12345", 04755).file("files/shared", "", 02775);
    b.dir("files/tmp/", 01777).symlink("files/t", "tool").hardlink("files/t2", "files/tool");
    b.charDevice("files/null", 1, 3, 0666).blockDevice("files/sda", 8, 0, 0660);
    b.fifo("files/pipe", 0600);
    // A NUL type flag is the old form of a regular file. It must come back as '0', or as '5' when
    // the name ends in a slash, so users of the reader need not know the old form.
    b.file("files/old", "ab").rawTypeFlag('\0').dir("files/olddir/").rawTypeFlag('\0');
    b.write(pkg());
    const std::vector<Listed> expected = {
        {"files/", '5', 0755, "", 0},        {"files/tool", '0', 04755, "", 5},
        {"files/shared", '0', 02775, "", 0}, {"files/tmp/", '5', 01777, "", 0},
        {"files/t", '2', 0777, "tool", 0},   {"files/t2", '1', 0644, "files/tool", 0},
        {"files/null", '3', 0666, "", 0},    {"files/sda", '4', 0660, "", 0},
        {"files/pipe", '6', 0600, "", 0},    {"files/old", '0', 0644, "", 2},
        {"files/olddir/", '5', 0755, "", 0},
    };
    EXPECT_EQ(listMembers(pkg()), expected) << "form " << static_cast<int>(form);
  }
}

TEST_F(ArchiveTest, CopyDataStreamsTheMemberAndSkipsTheRest) {
  const std::string big = payload(3 << 20, 11);
  PackageBuilder().file("files/big", big).file("files/after", "tail").write(pkg());
  auto reader = PackageReader::open(pkg());
  ASSERT_TRUE(reader) << errorOf(reader);
  auto first = reader->next();
  // The first test rules out an error, the second the end of the archive.
  ASSERT_TRUE(first && *first) << errorOf(first);
  const std::string out = dir_ / "big.out";
  auto fd = createFile(out, 0644);
  ASSERT_TRUE(fd) << errorOf(fd);
  auto copied = reader->copyDataTo(fd->get(), out);
  ASSERT_TRUE(copied) << errorOf(copied);
  // Compared through EXPECT_TRUE so that a mismatch does not print 3 MiB of bytes.
  EXPECT_TRUE(test::readText(out) == big);

  // Moving on without reading skips the data of the current member.
  PackageBuilder().file("files/big", big).file("files/after", "tail").write(pkg("skip.jux"));
  auto skipping = PackageReader::open(pkg("skip.jux"));
  ASSERT_TRUE(skipping);
  // Only the header is taken; the 3 MiB of data stay unread, and the next call has to step over
  // them to reach files/after.
  ASSERT_TRUE(skipping->next());
  auto second = skipping->next();
  ASSERT_TRUE(second && *second) << errorOf(second);
  EXPECT_EQ((*second)->name, "files/after");
  EXPECT_EQ(skipping->readData().value_or("<error>"), "tail");
  EXPECT_TRUE(skipping->close());
}

// A sparse map may claim parts anywhere: past the size the header declares
// (the tar reader then delivers them at the claimed offset, a file of a
// terabyte for 512 bytes of data) or over each other. The full pass refuses
// both before any data is laid down; an honest map reads.
TEST_F(ArchiveTest, SparseMapsMustLieWithinTheirSizeAndApart) {
  using test::SparseMap;
  struct Case {
    const char* fault;
    std::string member;
    std::string error;  // empty: reads
  };
  const std::string far = "member files/far: sparse map reaches past its size";
  const std::string overlap = "member files/overlap: sparse map has overlapping parts";
  const std::vector<Case> cases = {
      {"PAX, 1000 bytes declared, a part at 10^12",
       test::paxSparseMember("files/far", 1000, SparseMap{{1'000'000'000'000, 512}}), far},
      {"PAX, parts overlapping",
       test::paxSparseMember("files/overlap", 4096, SparseMap{{0, 1024}, {512, 1024}}), overlap},
      {"GNU, 4 KiB declared, a part at 1 GiB",
       test::gnuSparseMember("files/far", 4096, SparseMap{{1u << 30, 512}}), far},
      {"GNU, parts overlapping",
       test::gnuSparseMember("files/overlap", 4096, SparseMap{{0, 1024}, {512, 1024}}), overlap},
      {"PAX, holes within its size",
       test::paxSparseMember("files/fine", 8192, SparseMap{{0, 512}, {4096, 512}}), ""},
      {"GNU, holes within its size",
       test::gnuSparseMember("files/fine", 8192, SparseMap{{512, 512}, {7680, 512}}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    PackageBuilder b;
    b.file("pkg.info", kInfo);
    test::writeText(pkg(), test::withRawMembers(b, c.member));
    auto table = ReadPackageScripts(pkg());
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(table), pkg() + ": " + c.error) << "named with its package file";
      continue;
    }
    ASSERT_TRUE(table) << errorOf(table);
    auto reader = PackageReader::open(pkg());
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->next());
    auto member = reader->next();
    ASSERT_TRUE(member && *member) << errorOf(member);
    const std::string out = dir_ / "fine.out";
    auto fd = createFile(out, 0644);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(reader->copyDataTo(fd->get(), out));
    EXPECT_EQ(statPath(out)->st_size, 8192);
  }
}

// Cut at a member boundary, the tar data reads as a shorter archive: the
// gzip stream is intact, and the tar reader ends quietly where its input
// ends. Only the end-of-archive blocks tell the two apart.
TEST_F(ArchiveTest, AnArchiveWithoutItsEndBlocksIsCutShort) {
  const std::string tar =
      PackageBuilder().file("pkg.info", kInfo).file("files/later", "x").tarBytes();
  ASSERT_EQ(tar.substr(tar.size() - 1024), kEndOfArchive);
  const std::string members = tar.substr(0, tar.size() - 1024);
  struct Case {
    const char* what;
    std::string tar;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"cut after its last member", members, false},
      {"cut after its first member", members.substr(0, 1024), false},
      {"one end block", members + std::string(512, '\0'), true},
      {"both end blocks", tar, true},
      {"no tar data at all", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::writeText(pkg(), test::gzipCompress(c.tar));
    auto table = ReadPackageScripts(pkg());
    if (c.reads)
      EXPECT_TRUE(table) << errorOf(table);
    else
      EXPECT_EQ(errorOf(table),
                pkg() + ": archive: truncated tar archive: no end-of-archive blocks");
  }
}

TEST_F(ArchiveTest, CopyDataReportsTheWriteWithItsPath) {
  PackageBuilder().file("files/a", "data").write(pkg());
  auto reader = PackageReader::open(pkg());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->next());
  const std::string out = dir_ / "read-only";
  test::writeText(out, "");
  // Writing to a descriptor opened for reading fails with EBADF whatever the file permissions are,
  // so the test also holds when run as root. The path passed to copyDataTo is there for the
  // message.
  auto fd = openRead(out);
  ASSERT_TRUE(fd);
  EXPECT_EQ(errorOf(reader->copyDataTo(fd->get(), out)), "write " + out + ": Bad file descriptor");
}

TEST_F(ArchiveTest, ReadsArchivesMadeByTar) {
  const std::string tree = dir_ / "tree";
  const std::string longDir = "files/" + std::string(60, 'd') + "/" + std::string(70, 'e');
  // The whole path is 232 bytes, over the 100 of the plain name field. The ustar format can still
  // store it, split at a slash into 137 bytes of prefix and 94 of name, while GNU and PAX use
  // their own extensions.
  const std::string longFile = longDir + "/" + std::string(90, 'f') + ".txt";
  test::makeTree(tree + "/" + longDir);
  test::writeText(tree + "/pkg.info", kInfo);
  test::writeText(tree + "/post_remove.sh", "echo bye\n");
  test::writeText(tree + "/" + longFile, "long");
  // The target need not exist. Its 100 bytes fill the link field completely, leaving no room for a
  // NUL, so a reader that counts on one would run into the next field.
  ASSERT_EQ(::symlink((std::string(100, 'l')).c_str(), (tree + "/files/link").c_str()), 0);

  for (const char* format : {"gnu", "pax", "ustar"}) {
    const std::string out = pkg(std::string(format) + ".jux");
    auto made =
        test::runProgram("/usr/bin/tar", {"--format=" + std::string(format), "-czf", out, "-C",
                                          tree, "pkg.info", "post_remove.sh", "files"});
    ASSERT_EQ(made.status, 0) << format << ": " << made.err;

    EXPECT_EQ(GetPackageInfoRaw(out).value_or("<error>"), kInfo) << format;
    EXPECT_EQ(ReadPackageScripts(out).value_or(ScriptTable{}),
              (ScriptTable{{"post_remove.sh", "echo bye\n"}}))
        << format;
    // These stay false both when the entry is absent and when it is listed with the wrong type,
    // size or target.
    bool sawLongFile = false;
    bool sawLongLink = false;
    for (const Listed& m : listMembers(out)) {
      if (m.name == longFile)
        sawLongFile = m.typeFlag == '0' && m.size == 4;
      if (m.name == "files/link")
        sawLongLink = m.typeFlag == '2' && m.linkName == std::string(100, 'l');
    }
    EXPECT_TRUE(sawLongFile) << format;
    EXPECT_TRUE(sawLongLink) << format;
  }
}

}  // namespace
}  // namespace jux
