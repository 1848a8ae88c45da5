#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace jux {

// Files lists hold their entries cleaned: a plain relative path, with one
// "/" after it for a directory. Lists written before that may hold
// spellings such as usr//lib/x or usr/./lib/y; every reader takes such a
// line as the entry it names.

// Whether a line may be spelt unclean: it starts with "/" or ".", or holds
// "//" or "/.". Never false for an unclean line, and true for few clean ones
// (a hidden file's), which isCleanEntry then settles. Tested eight bytes at
// a time, so that a clean line costs a few instructions.
bool mayBeUncleanEntry(std::string_view line);

// How many bytes past its end the two tests below may read: the caller's
// buffer must hold them.
inline constexpr size_t kCleaningTestReadsAhead = 32;

// The same for a line with kCleaningTestReadsAhead readable bytes after it,
// which the test may read whole and then passes over.
bool mayBeUncleanPaddedEntry(std::string_view line);

// Where the first line of data ends: the offset of its LF among the size
// bytes (size when there is none) and, when there is one, whether the bytes
// before it may be spelt unclean, found in the same pass. Reads up to
// kCleaningTestReadsAhead bytes past size.
struct LineEnd {
  size_t lf;
  bool mayBeUnclean;
};
LineEnd findLineEnd(const char* data, size_t size);

// findLineEnd as this processor runs it best, for a caller that finds many
// line ends: the choice is made once, not at every call.
using LineEndFinder = LineEnd (*)(const char* data, size_t size);
LineEndFinder fastestLineEndFinder();

// The offset of the first place in data (whole lines, each ending in LF)
// where a line may be spelt unclean in the sense above, or size when there
// is none. Reads up to kCleaningTestReadsAhead bytes past size.
size_t firstMaybeUncleanByte(const char* data, size_t size);

// Whether the line is clean. The empty line counts as clean: it names
// nothing.
bool isCleanEntry(std::string_view line);

// The entry the line names, cleaned: "/" folded, "." dropped, ".." applied,
// a leading "/" taken as the root's, and one "/" kept after a directory. A
// line that climbs out of the root stays one that does (../x).
std::string cleanEntry(std::string_view line);

// Cleans every entry of a list that is about to be recorded.
void cleanEntries(std::vector<std::string>& entries);

}  // namespace jux
