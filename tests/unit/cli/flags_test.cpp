/*
 * Table-driven tests for turning a command line into Settings and a subcommand word into a
 * commandType. The success table pairs each argument list with a whole Settings value built by
 * expect(), the error table pairs it with the exact error line, and the help table holds argument
 * lists alone. Each loop calls parseCommandLine, checks which side of the result is held, and only
 * then reads the value or the error. describe() labels failures with the arguments, because the
 * rows carry no names.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/command_type.h"

namespace jux::cli {
namespace {

using Args = std::vector<std::string>;

// The settings a case expects; fields left alone keep the defaults.
Settings expect(std::string subcommand, Args positional, void (*adjust)(Settings&) = nullptr) {
  Settings s;
  s.subcommand = std::move(subcommand);
  s.subcommandArgs = std::move(positional);
  // The null default covers rows where no flag changes a setting. The lambdas in the tables must
  // stay capture-free, since only those convert to this plain function pointer.
  if (adjust)
    adjust(s);
  return s;
}

// Compares field by field with EXPECT, so one row reports each differing field instead of stopping
// at the first. A field added to Settings goes unchecked until it gets a line here.
void expectSame(const Settings& actual, const Settings& wanted, const std::string& label) {
  EXPECT_EQ(actual.subcommand, wanted.subcommand) << label;
  EXPECT_EQ(actual.subcommandArgs, wanted.subcommandArgs) << label;
  EXPECT_EQ(actual.rootDir, wanted.rootDir) << label;
  EXPECT_EQ(actual.yesAll, wanted.yesAll) << label;
  EXPECT_EQ(actual.buildSource, wanted.buildSource) << label;
  EXPECT_EQ(actual.keepTempDir, wanted.keepTempDir) << label;
  EXPECT_EQ(actual.forceInstall, wanted.forceInstall) << label;
  EXPECT_EQ(actual.pkgListNumbers, wanted.pkgListNumbers) << label;
  EXPECT_EQ(actual.pkgListNames, wanted.pkgListNames) << label;
}

// Brackets keep argument boundaries visible: {"a b"} gives "[a b]" while {"a", "b"} gives
// "[a][b]", and an empty argument still shows as "[]".
std::string describe(const Args& args) {
  std::string text;
  for (const std::string& arg : args)
    text += "[" + arg + "]";
  return text;
}

// The wanted side is a complete Settings, so a row also proves that flags it does not mention stay
// at their defaults.
struct ParsedCase {
  Args args;
  Settings wanted;
};

// In {"install", "-R", "/mnt/t", "x.jux"} the first word becomes the subcommand, -R consumes
// "/mnt/t" as rootDir, and "x.jux" is left as the one positional argument. With no arguments at
// all the subcommand is "help".
TEST(ParseCommandLine, FillsSettingsFromFlagsAfterTheSubcommand) {
  const ParsedCase cases[] = {
      {{}, expect("help", {})},
      {{"help"}, expect("help", {})},
      {{"foo", "-q", "x"}, expect("foo", {"-q", "x"})},
      // Unknown and mis-cased words parse no flags at all.
      {{"Install", "-y"}, expect("Install", {"-y"})},
      {{"version", "anything", "-x"}, expect("version", {"anything", "-x"})},
      {{"version", "-x"}, expect("version", {"-x"})},
      // A flag before the subcommand is the subcommand word.
      {{"-R", "/x", "list"}, expect("-R", {"/x", "list"})},
      {{"install", "-y", "a.jux", "b.jux"},
       expect("install", {"a.jux", "b.jux"}, [](Settings& s) { s.yesAll = true; })},
      // Reading stops at the first positional argument.
      {{"install", "a.jux", "-y"}, expect("install", {"a.jux", "-y"})},
      {{"install", "-R", "/mnt/t", "x.jux"},
       expect("install", {"x.jux"}, [](Settings& s) { s.rootDir = "/mnt/t"; })},
      {{"install", "-R=/mnt/t", "x.jux"},
       expect("install", {"x.jux"}, [](Settings& s) { s.rootDir = "/mnt/t"; })},
      {{"install", "--R=/mnt/t", "--y", "x.jux"},
       expect("install", {"x.jux"},
              [](Settings& s) {
                // Two dashes mean the same as one, both with an attached value and for a bare
                // switch.
                s.rootDir = "/mnt/t";
                s.yesAll = true;
              })},
      // -R takes the next argument even when it looks like a flag.
      {{"install", "-R", "-y", "x"},
       expect("install", {"x"}, [](Settings& s) { s.rootDir = "-y"; })},
      // Only the first "=" splits; the value keeps the rest.
      {{"file", "-R=/a=b", "p"}, expect("file", {"p"}, [](Settings& s) { s.rootDir = "/a=b"; })},
      {{"info", "-R=", "p"}, expect("info", {"p"}, [](Settings& s) { s.rootDir = ""; })},
      // Last value wins.
      {{"remove", "-R", "/a", "-R=/b", "-y", "-y=false", "p"},
       expect("remove", {"p"}, [](Settings& s) { s.rootDir = "/b"; })},
      {{"install", "-y=0", "x"}, expect("install", {"x"})},
      {{"install", "-b=T", "-k=1", "-f=True", "x"},
       expect("install", {"x"},
              [](Settings& s) {
                // "T", "1" and "True" are accepted as true for a switch, whereas "yes" and "no"
                // appear in the error table as invalid.
                s.buildSource = true;
                s.keepTempDir = true;
                s.forceInstall = true;
              })},
      // A switch never takes the next argument.
      {{"install", "-y", "false", "x"},
       expect("install", {"false", "x"}, [](Settings& s) { s.yesAll = true; })},
      // "--" ends the flags and is dropped; a later "--" is positional.
      {{"list", "--", "-n"}, expect("list", {"-n"})},
      {{"list", "-l", "--", "--", "-n"},
       expect("list", {"--", "-n"}, [](Settings& s) { s.pkgListNames = true; })},
      // "-" alone is positional and ends the flags.
      {{"file", "-", "-R", "/x"}, expect("file", {"-", "-R", "/x"})},
      {{"list", "-y", "-n", "-l"},
       expect("list", {},
              [](Settings& s) {
                s.yesAll = true;
                s.pkgListNumbers = true;
                s.pkgListNames = true;
              })},
  };
  for (const ParsedCase& c : cases) {
    auto parsed = parseCommandLine(c.args);
    // This must be an ASSERT, because expectSame dereferences the result. The streamed message is
    // evaluated only on failure, so error() is not called on a result that holds a value.
    ASSERT_TRUE(parsed.has_value()) << describe(c.args) << ": " << parsed.error().errorLine;
    expectSame(*parsed, c.wanted, describe(c.args));
  }
}

// The line is compared whole, so wording, quoting and the dashes shown are all part of the
// expected behaviour.
struct ErrorCase {
  Args args;
  std::string line;
};

TEST(ParseCommandLine, ReportsFlagErrorsWithTheirLine) {
  const ErrorCase cases[] = {
      {{"info", "-y", "a"}, "flag provided but not defined: -y"},
      {{"install", "-n", "x"}, "flag provided but not defined: -n"},
      {{"install", "--Y", "x"}, "flag provided but not defined: -Y"},
      {{"install", "-r=/x"}, "flag provided but not defined: -r"},
      {{"install", "-yes"}, "flag provided but not defined: -yes"},
      {{"install", "-R"}, "flag needs an argument: -R"},
      {{"install", "-y", "--R"}, "flag needs an argument: -R"},
      {{"install", "---R"}, "bad flag syntax: ---R"},
      {{"install", "-=x"}, "bad flag syntax: -=x"},
      {{"list", "--=x"}, "bad flag syntax: --=x"},
      {{"install", "-y=no", "x.jux"}, "invalid boolean value \"no\" for -y: parse error"},
      {{"install", "-f=", "x"}, "invalid boolean value \"\" for -f: parse error"},
      {{"list", "-n=yes"}, "invalid boolean value \"yes\" for -n: parse error"},
      // Quotes and control bytes in the value are escaped, not passed to the terminal.
      {{"install", "-k=a\"b\\\n\x1b"},
       "invalid boolean value \"a\\\"b\\\\\\n\\x1b\" for -k: parse error"},
      {{"install", "-y=\xc3\xa9\xc2\x9b\xff"},
       "invalid boolean value \"\xc3\xa9\\u009b\\xff\" for -y: parse error"},
      // An error after valid flags still stops everything.
      {{"remove", "-y", "-R=/r", "-x"}, "flag provided but not defined: -x"},
  };
  for (const ErrorCase& c : cases) {
    auto parsed = parseCommandLine(c.args);
    ASSERT_FALSE(parsed.has_value()) << describe(c.args);
    // Help and errors share one failure type, so this flag is what tells a caller which of the two
    // happened.
    EXPECT_FALSE(parsed.error().helpRequested) << describe(c.args);
    EXPECT_EQ(parsed.error().errorLine, c.line) << describe(c.args);
  }
}

// A help request comes back on the failure side with an empty error line. It is recognised after
// other valid flags too, and a value attached to it, as in "-h=x", does not turn it into an error.
TEST(ParseCommandLine, HelpFlagsRequestHelpInEverySet) {
  const Args cases[] = {
      {"list", "-h"},
      {"info", "--h"},
      {"install", "-help"},
      {"remove", "--help"},
      {"file", "-R", "/r", "-h"},
      {"install", "-y", "-h=x"},
  };
  for (const Args& args : cases) {
    auto parsed = parseCommandLine(args);
    ASSERT_FALSE(parsed.has_value()) << describe(args);
    EXPECT_TRUE(parsed.error().helpRequested) << describe(args);
    EXPECT_EQ(parsed.error().errorLine, "") << describe(args);
  }
  // -help after the flags is only an argument.
  EXPECT_TRUE(parseCommandLine(Args{"install", "x", "-h"}).has_value());
}

// Matching is case-sensitive, untrimmed and on the whole word, so "Install", "install " and
// "versions" all fall back to help, as does the empty string.
TEST(GetCommandType, MatchesWordsExactly) {
  EXPECT_EQ(getCommandType("version"), commandType::version);
  EXPECT_EQ(getCommandType("info"), commandType::info);
  EXPECT_EQ(getCommandType("list"), commandType::list);
  EXPECT_EQ(getCommandType("install"), commandType::install);
  EXPECT_EQ(getCommandType("remove"), commandType::remove);
  EXPECT_EQ(getCommandType("file"), commandType::file);
  for (const char* word : {"help", "Install", "LIST", "", "install ", "-R", "versions"}) {
    EXPECT_EQ(getCommandType(word), commandType::help) << word;
  }
  // The size is checked at compile time; the check below pins the number of file, so a change that
  // shifts it fails here.
  static_assert(sizeof(commandType) == 1);
  EXPECT_EQ(static_cast<int>(commandType::file), 6);
}

}  // namespace
}  // namespace jux::cli
