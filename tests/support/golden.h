#pragma once

#include <string>
#include <utility>
#include <vector>

namespace jux::test {

// A text a placeholder stands for in a golden file: {"/tmp/jux-test-x/root",
// "<root>"}.
using Placeholder = std::pair<std::string, std::string>;

// Compares a command's long output with tests/cli/golden/<name>.out, each
// placeholder's text written as the placeholder, and reports the first line
// that differs. With JUX_UPDATE_GOLDEN=1 in the environment the file is
// written from the output instead, to be reviewed and committed.
void expectGolden(const std::string& name, std::string text,
                  const std::vector<Placeholder>& placeholders = {});

}  // namespace jux::test
