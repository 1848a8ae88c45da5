/*
 * Checks how ReadConfig turns a YAML file into the global JUXConfig, and when it leaves the
 * defaults in place. The tests write a file into a temporary directory, call ReadConfig on its
 * path and then inspect the global, which is the only place they look for a result. Since that
 * state is shared, it has to be reset around each read.
 */
#include "jux_utils/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace jux {
namespace {

using Env = std::vector<std::string>;

class ReadConfigTest : public ::testing::Test {
 protected:
  // The reset before a test keeps earlier changes to the global out, and the one after it keeps
  // this test's values from reaching others in the same process.
  void SetUp() override { JUXConfig = JUXConfigStruct{}; }
  void TearDown() override { JUXConfig = JUXConfigStruct{}; }

  test::TempDir dir;
};

struct ConfigCase {
  const char* name;
  const char* text;
  Env env;
  bool silent;
};

// The two fields fail separately: with a plain text for compilation_env and true for
// silent_compilation, the list stays empty but the flag is set. Trouble with the document as a
// whole, such as malformed YAML or a repeated key, leaves both at their defaults.
TEST_F(ReadConfigTest, DecodesFileContents) {
  const ConfigCase cases[] = {
      {"empty file", "", {}, false},
      {"comments only", "# nothing here\n   # still nothing\n", {}, false},
      {"yes turns silence on", "silent_compilation: yes\n", {}, true},
      {"off leaves it off", "silent_compilation: off\n", {}, false},
      {"capitalised word", "silent_compilation: On\n", {}, true},
      {"quoted word", "silent_compilation: \"Y\"\n", {}, true},
      {"two entries in order",
       "compilation_env:\n  - CFLAGS=-O2\n  - MAKEFLAGS=-j4\n",
       {"CFLAGS=-O2", "MAKEFLAGS=-j4"},
       false},
      {"flow sequence and both keys",
       "silent_compilation: TRUE\ncompilation_env: [A=1, 'B=two words']\n",
       {"A=1", "B=two words"},
       true},
      {"scalar items are texts", "compilation_env: [1, true, ~]\n", {"1", "true", ""}, false},
      {"ill-typed env keeps only its default",
       "compilation_env: CFLAGS=-O2\nsilent_compilation: true\n",
       {},
       true},
      {"ill-typed boolean keeps only its default",
       "silent_compilation: maybe\ncompilation_env: [A=1]\n",
       {"A=1"},
       false},
      {"numbers are not booleans", "silent_compilation: 1\n", {}, false},
      {"mixed case is not a boolean", "silent_compilation: yEs\n", {}, false},
      {"nested item makes the list ill-typed",
       "compilation_env: [A=1, [B=2]]\nsilent_compilation: y\n",
       {},
       true},
      {"mapping for the list", "compilation_env: {A: 1}\n", {}, false},
      {"null values leave defaults", "compilation_env:\nsilent_compilation: ~\n", {}, false},
      {"other keys are ignored", "colour: blue\nsilent_compilation: Yes\n", {}, true},
      {"malformed yaml", "compilation_env: [A=1\nsilent_compilation: true\n", {}, false},
      {"top level sequence", "- silent_compilation: true\n", {}, false},
      {"top level scalar", "silent_compilation\n", {}, false},
      {"repeated key drops both fields",
       "silent_compilation: true\ncompilation_env: [A=1]\nsilent_compilation: true\n",
       {},
       false},
      {"repeated ignored key drops both fields", "x: 1\ncompilation_env: [A=1]\nx: 2\n", {}, false},
      {"only the first document counts",
       "silent_compilation: true\n---\ncompilation_env: [A=1]\n",
       {},
       true},
      {"a broken second document is not read",
       "compilation_env: [A=1]\n---\n: : [[[\n",
       {"A=1"},
       false},
  };
  for (const ConfigCase& c : cases) {
    // SetUp runs once for the test, not for each row, so without this reset a row expecting
    // defaults would see the previous row's values.
    JUXConfig = JUXConfigStruct{};
    const std::string path = dir / "jux.conf";
    test::writeText(path, c.text);
    ReadConfig(path);
    EXPECT_EQ(JUXConfig.CompilationEnv, c.env) << c.name;
    EXPECT_EQ(JUXConfig.SilentCompilation, c.silent) << c.name;
  }
}

TEST_F(ReadConfigTest, MissingFileLeavesDefaults) {
  ReadConfig(dir / "absent.conf");
  EXPECT_TRUE(JUXConfig.CompilationEnv.empty());
  EXPECT_FALSE(JUXConfig.SilentCompilation);
}

// The directory holds a file named like a key, so the test would notice if directory entries were
// taken as settings.
TEST_F(ReadConfigTest, DirectoryAtThePathLeavesDefaults) {
  test::makeTree(dir / "jux.conf");
  test::writeText(dir / "jux.conf/silent_compilation", "true\n");
  ReadConfig(dir / "jux.conf");
  EXPECT_TRUE(JUXConfig.CompilationEnv.empty());
  EXPECT_FALSE(JUXConfig.SilentCompilation);
}

}  // namespace
}  // namespace jux
