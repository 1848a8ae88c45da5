#include "jux_utils/package_utils/format/package_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace jux {
namespace {

// Holds exactly the five fields whose absence is an error, so the text is valid by itself and a
// case can add or override one thing.
const std::string kRequired =
    "name: demo\ndescription: A demo\nversion: 1.0\narchitecture: any\ntype: binary\n";

PackageInfo demoRecord() {
  return PackageInfo{
      .Name = "demo", .Description = "A demo", .Version = "1.0", .Arch = "any", .Type = "binary"};
}

// On an error the test is marked failed and an empty record comes back, so the caller's comparison
// goes on without touching a missing value.
PackageInfo readOk(const std::string& text, bool defaultValues = false) {
  auto info = ReadPackageInfo(text, defaultValues);
  EXPECT_TRUE(info.has_value()) << "text: " << text << "\nerror: " << info.error().message();
  return info.value_or(PackageInfo{});
}

struct LineCase {
  const char* what;
  std::string text;  // appended to the required fields
  PackageInfo expected;
};

TEST(ReadPackageInfo, ParsesLinesByTheFormatRules) {
  // Builds the expected record by applying a change to a copy of the demo one, so a case names
  // only the field it is about.
  auto with = [](auto change) {
    PackageInfo info = demoRecord();
    change(info);
    return info;
  };
  const LineCase cases[] = {
      {"comment holding a colon is ignored", "#url: x\n", demoRecord()},
      {"space before # makes an entry with an unknown key", " #url: x\n", demoRecord()},
      {"blank lines of tabs, CR, FF, VT and Unicode spaces are ignored",
       "\t \r\n\r\n\f\v\n\xc2\xa0\xe3\x80\x80\xe2\x80\x83\n", demoRecord()},
      {"value keeps everything after the first colon", "url: https://x.org:8080/a\n",
       with([](PackageInfo& i) { i.Url = "https://x.org:8080/a"; })},
      {"only spaces are trimmed, tabs stay", "license:  \tMIT\t \n",
       with([](PackageInfo& i) { i.License = "\tMIT\t"; })},
      {"key is trimmed of spaces", "  license  : MIT\n",
       with([](PackageInfo& i) { i.License = "MIT"; })},
      {"key with a tab matches nothing", "license\t: MIT\n", demoRecord()},
      {"keys are case-sensitive", "License: MIT\nURL: u\n", demoRecord()},
      {"empty key is ignored", ": value\n", demoRecord()},
      {"list drops spaces and empty items", "depends: a, b,,c ,\n", with([](PackageInfo& i) {
         // Without its spaces the value is "a,b,,c,", which splits into a, b, an empty item, c and
         // another empty item; the three with text stay.
         i.Depends = {"a", "b", "c"};
       })},
      {"spaces inside a list item are removed", "provides: foo bar\n",
       with([](PackageInfo& i) { i.Provides = {"foobar"}; })},
      {"list keeps order and duplicates", "keep: etc/b,etc/a,etc/b\n", with([](PackageInfo& i) {
         i.Keep = {"etc/b", "etc/a", "etc/b"};
       })},
      {"empty list value gives an empty list", "make_depends:\n", demoRecord()},
      {"a later list line replaces the earlier one", "depends: a,b\ndepends: c\n",
       with([](PackageInfo& i) { i.Depends = {"c"}; })},
      {"a later scalar line wins", "name: other\n", with([](PackageInfo& i) { i.Name = "other"; })},
      {"the counted keys of the display form are ignored", "depends (2): a,b\n", demoRecord()},
      {"name with a tab inside is kept", "name: a\tb\n",
       with([](PackageInfo& i) { i.Name = "a\tb"; })},
      {"name line ending in CR keeps the CR", "name: demo\r\n",
       with([](PackageInfo& i) { i.Name = "demo\r"; })},
      {"an empty scalar value is stored", "url: x\nurl:\n", demoRecord()},
      {"a text without a final LF is one last line", "license: GPL",
       with([](PackageInfo& i) { i.License = "GPL"; })},
  };
  for (const auto& c : cases) {
    // The case text follows the required fields, so a repeated key such as name meets an earlier
    // value and shows that the later line wins.
    EXPECT_EQ(readOk(kRequired + c.text), c.expected) << c.what;
  }
}

TEST(ReadPackageInfo, TrimsSpacesAroundTheName) {
  PackageInfo expected = demoRecord();
  expected.Name = "spaced";
  // The trimming comes before the test for inner spaces, otherwise this padded name would be
  // refused.
  EXPECT_EQ(readOk(kRequired + "name:   spaced  \n"), expected);
}

struct ErrorCase {
  const char* what;
  std::string text;
  std::string message;
};

const std::string kBadName =
    "the name field must be one file name: no \"/\" or NUL, not \".\" or \"..\"";

TEST(ReadPackageInfo, ReportsTheFirstErrorExactly) {
  const ErrorCase cases[] = {
      {"empty text", "", "this package contains no name"},
      {"word without a colon on line 0", "hello\n", "invalid pkg.info format at line 0"},
      {"comments count as lines", "# one\n#two\nhello\n", "invalid pkg.info format at line 2"},
      {"blank lines count as lines", "\n \r\nname: x\nbroken", "invalid pkg.info format at line 3"},
      {"a byte that is not UTF-8 is no white space", "\xa0\n", "invalid pkg.info format at line 0"},
      {"an overlong UTF-8 space is no white space", "\xc0\xa0\n",
       "invalid pkg.info format at line 0"},
      {"indented # without a colon is an entry", " # note\n", "invalid pkg.info format at line 0"},
      {"the first error stops reading", "name: a b\nbroken\n",
       "the name field cannot contain spaces"},
      {"format error before a later name error", "broken\nname: a b\n",
       "invalid pkg.info format at line 0"},
      {"version with an inner space", "version: 1 0\n", "the version field cannot contain spaces"},
      {"space test uses the trimmed key", "  version : 1 0\n",
       "the version field cannot contain spaces"},
      {"name written with a capital letter", "Name: demo\ndescription: d\nversion: 1\n",
       "this package contains no name"},
      {"missing description", "name: a\nversion: 1\narchitecture: any\ntype: binary\n",
       "this package contains no description"},
      {"missing version", "name: a\ndescription: d\narchitecture: any\ntype: binary\n",
       "this package contains no version"},
      {"missing architecture", "name: a\ndescription: d\nversion: 1\ntype: binary\n",
       "this package contains no architecture"},
      {"missing type", "name: a\ndescription: d\nversion: 1\narchitecture: any\n",
       "this package contains no type"},
      {"required fields are tested in order", "type: binary\n", "this package contains no name"},
      {"a later empty value clears a field", kRequired + "description:\n",
       "this package contains no description"},
      {"name holding a NUL", kRequired + std::string("name: other\0evil\n", 17), kBadName},
      {"name . holding a NUL", kRequired + std::string("name: .\0x\n", 10), kBadName},
      {"name holding a slash", kRequired + "name: a/b\n", kBadName},
      {"name .", kRequired + "name: .\n", kBadName},
      {"name ..", kRequired + "name: ..\n", kBadName},
  };
  for (const auto& c : cases) {
    auto info = ReadPackageInfo(c.text, false);
    ASSERT_FALSE(info.has_value()) << c.what;
    EXPECT_EQ(info.error().message(), c.message) << c.what;
  }
}

TEST(ReadPackageInfo, DefaultValuesSkipOnlyTheRequiredFieldTest) {
  // With the flag set even an empty text gives an empty record; the calls below show that
  // malformed lines and spaces in the name still fail.
  EXPECT_EQ(readOk("", true), PackageInfo{});
  EXPECT_EQ(readOk("url: u\n", true), PackageInfo{.Url = "u"});

  auto broken = ReadPackageInfo("url: u\nbroken\n", true);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "invalid pkg.info format at line 1");
  auto spaced = ReadPackageInfo("name: a b\n", true);
  ASSERT_FALSE(spaced.has_value());
  EXPECT_EQ(spaced.error().message(), "the name field cannot contain spaces");
}

TEST(CreateInfoFile, RendersTheDisplayForm) {
  PackageInfo foo{.Name = "foo",
                  .Description = "A tool",
                  .Version = "1.2",
                  .Arch = "x86_64",
                  .Type = "binary",
                  .Depends = {"libc", "zlib"}};
  // Url, License and the lists without items leave no line, and a filled list carries its item
  // count after the key.
  EXPECT_EQ(CreateInfoFile(foo, true),
            "name: foo\ndescription: A tool\nversion: 1.2\narchitecture: x86_64\ntype: binary\n"
            "depends (2): libc,zlib\n");

  PackageInfo full{.Name = "n",
                   .Description = "",
                   .Version = "v",
                   .Url = "u",
                   .License = "l",
                   .Arch = "a",
                   .Type = "source",
                   .Keep = {"etc/k"},
                   .Depends = {"d1", "d2"},
                   .MakeDepends = {"m1", "m2", "m3"},
                   .Provides = {"p"}};
  const std::string head =
      "name: n\ndescription: \nversion: v\nurl: u\nlicense: l\n"
      "architecture: a\ntype: source\nkeep (1): etc/k\ndepends (2): d1,d2\n";
  EXPECT_EQ(CreateInfoFile(full, true), head + "make_depends (3): m1,m2,m3\nprovides (1): p\n");
  // The flag governs the make_depends line alone; the rest of the text is the same either way.
  EXPECT_EQ(CreateInfoFile(full, false), head + "provides (1): p\n");

  // The five required fields are printed even when empty, unlike the optional ones.
  EXPECT_EQ(CreateInfoFile(PackageInfo{}, true),
            "name: \ndescription: \nversion: \narchitecture: \ntype: \n");
}

TEST(CreateInfoFile, ReadsBackTheTextsButNotTheCountedLists) {
  PackageInfo full{.Name = "n",
                   .Description = "Some: description",
                   .Version = "2.0-1",
                   .Url = "https://example.org",
                   .License = "MIT",
                   .Arch = "any",
                   .Type = "binary",
                   .Keep = {"etc/k"},
                   .Depends = {"d"},
                   .MakeDepends = {"m"},
                   .Provides = {"p"}};
  PackageInfo texts = full;
  texts.Keep = texts.Depends = texts.MakeDepends = texts.Provides = {};
  // The key of a rendered list is, for example, "depends (1)", which matches no known key, so the
  // lists come back empty. The colons inside the description and the URL survive because a line is
  // split at its first colon only.
  EXPECT_EQ(readOk(CreateInfoFile(full, true)), texts);
}

}  // namespace
}  // namespace jux
