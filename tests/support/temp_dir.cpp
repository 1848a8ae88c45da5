/*
 * Gives a test its own directory and file helpers that report a failed operation as a test
 * failure.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>

#include "jux_utils/sys/fs.h"

namespace jux::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp fills in the six X's in place, so path_ is taken from
  // pattern only afterwards.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/jux-test-XXXXXX";
  if (!::mkdtemp(pattern.data()))
    std::abort();
  path_ = pattern;
}

TempDir::~TempDir() {
  (void)removeAll(path_);
}

void writeText(const std::string& path, const std::string& content) {
  auto written = writeFile(path, content, 0644);
  if (!written)
    ADD_FAILURE() << written.error().message();
}

std::string readText(const std::string& path) {
  auto content = readFile(path);
  if (!content) {
    // The failure is non-fatal: the caller goes on with an empty string.
    ADD_FAILURE() << content.error().message();
    return "";
  }
  return *content;
}

void makeTree(const std::string& path) {
  auto made = makeDirs(path, 0755);
  if (!made)
    ADD_FAILURE() << made.error().message();
}

}  // namespace jux::test
