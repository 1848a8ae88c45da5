/*
 * Output is first made independent of the run by putting placeholders in for its variable parts,
 * and then either stored as the golden file or compared with it. A mismatch is reported by walking
 * both texts line by line to the first difference, so a long output does not flood the test log.
 */
#include "support/golden.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string_view>

#include "jux_utils/sys/fs.h"
#include "support/temp_dir.h"

namespace jux::test {

namespace {

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop below would not end.
  if (from.empty())
    return;
  // The search resumes after the inserted text, so a replacement that contains the pattern is not
  // expanded again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The first line where the two differ, numbered from 1, with both sides.
std::string firstDifference(const std::string& want, const std::string& got) {
  std::istringstream a(want), b(got);
  std::string left, right;
  for (int line = 1;; ++line) {
    const bool moreLeft = static_cast<bool>(std::getline(a, left));
    const bool moreRight = static_cast<bool>(std::getline(b, right));
    // getline drops the line break, so "a" and "a\n" yield equal lines and end up here.
    if (!moreLeft && !moreRight)
      return "they differ only in the last line break";
    if (moreLeft != moreRight || left != right) {
      return "line " + std::to_string(line) + ":\n  golden: " + (moreLeft ? left : "<end>") +
             "\n  output: " + (moreRight ? right : "<end>");
    }
  }
}

}  // namespace

void expectGolden(const std::string& name, std::string text,
                  const std::vector<Placeholder>& placeholders) {
  // Pairs apply in the given order: a longer path must come before its own prefix, or the prefix
  // is replaced first and the longer one no longer matches.
  for (const auto& [from, to] : placeholders)
    replaceAll(text, from, to);
  const std::string path = std::string(JUX_SOURCE_DIR) + "/tests/cli/golden/" + name + ".out";
  if (const char* update = std::getenv("JUX_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    writeText(path, text);
    return;
  }
  auto golden = readFile(path);
  ASSERT_TRUE(golden) << golden.error().message() << " (run with JUX_UPDATE_GOLDEN=1 to write it)";
  if (*golden != text)
    ADD_FAILURE() << name << ".out differs at " << firstDifference(*golden, text);
}

}  // namespace jux::test
