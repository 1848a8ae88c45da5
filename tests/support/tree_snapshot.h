#pragma once

#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace jux::test {

// Every path below a root with what it is: kind, permission bits, link
// count, and the contents of a file or the target of a link. Two roots with
// equal snapshots hold the same files.
using Snapshot = std::map<std::string, std::string>;

// The snapshot of the tree below dir, without the relative paths in skip
// (and what lies below them). The directories in unlisted are passed
// through without an entry of their own: what they hold is listed.
Snapshot snapshotOf(const std::string& dir, const std::set<std::string>& skip = {},
                    const std::set<std::string>& unlisted = {});

// The text, on one line and cut at 70 characters.
std::string shorten(std::string text);

// The first differences between two snapshots, one line each ("missing",
// "changed", "untracked"); empty when they are equal.
std::string differences(const Snapshot& want, const Snapshot& got);

}  // namespace jux::test

// Texts that list what is wrong, empty when nothing is: printed once.
#define EXPECT_NO_PROBLEMS(text)                 \
  do {                                           \
    const std::string problems_ = (text);        \
    EXPECT_TRUE(problems_.empty()) << problems_; \
  } while (false)
